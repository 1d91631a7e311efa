#pragma once
// A fake web-view process for unit tests of the program's end (platform/webview/hosted_windows.h): each
// launch starts a peer on a thread of the test process, speaking the real wire format over a real socket
// pair. A peer keeps a small model of its windows to answer operations, records every message it gets, and
// can be told to act as a web view would (ask about a navigation, report a new window, call a command,
// destroy a window) or as a broken process would (never start, stop answering, ignore the end, crash).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/protocol.h"
#include "platform/webview/web_view_process.h"

namespace platform::fake {

namespace protocol = webview::protocol;

// How a peer behaves; set on FakeWebViews before a launch, or on a running peer.
struct PeerBehaviour {
  bool says_ready = true;
  bool answers = true;       // false: requests are read and never replied to
  bool ends_on_quit = true;  // false: told to end, it goes on
  std::optional<std::string> build_error;
  std::optional<std::string> prepare_error;
};

class FakePeer {
 public:
  struct Window {
    std::string url;
    bool maximized = false, resizable = true, maximizable = true;
    double width = 0, height = 0, min_width = 0, min_height = 0;
  };

  FakePeer(int fd, PeerBehaviour behaviour);
  ~FakePeer();

  // What it got, in order; pings are only counted.
  std::vector<protocol::Message> received() const;
  int pings() const { return pings_.load(); }
  // Waits (real time) until it got a message of type T for which `match` (when given) is true; that message.
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            const std::function<bool(const T&)>& match = {}) const;
  std::optional<Window> window(const std::string& label) const;
  void set_answers(bool answers);

  // --- as the web view
  // Asks whether the window may go to `url`; the program's answer, none when it gives none in time.
  std::optional<bool> ask_navigation(const std::string& label, const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void report_new_window(const std::string& label, const std::string& url, const std::string& opener,
                         bool user_gesture);
  // A page's call; the program's answer, none when it gives none in time.
  std::optional<protocol::CallAnswer> call(const std::string& label, const std::string& command,
                                           const std::string& args, const std::string& page,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void destroy(const std::string& label);
  // Sends raw bytes, as a process that has lost its mind would.
  void send_bytes(const std::string& bytes);

  // --- as the process
  // Ends as a crash would: its socket closes and it counts as ended by `how` ("signal 11").
  void crash(const std::string& how = "signal 11");
  bool ended() const;
  // How it ended; waits for it (real time) at most `grace`, then ends it as killed ("signal 9").
  std::string reap(std::chrono::milliseconds grace);
  int kills() const { return kills_.load(); }
  void kill();

 private:
  void run();
  void handle(protocol::Message& message);
  void send(const protocol::Message& message);
  std::uint64_t next_id();
  void end(const std::string& how);

  int fd_;
  std::atomic<int> kills_{0};
  std::atomic<int> pings_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  PeerBehaviour behaviour_;
  std::vector<protocol::Message> received_;
  std::map<std::string, Window> windows_;
  std::optional<std::string> how_;  // once ended
  std::uint64_t next_id_ = 0;
  std::mutex write_mutex_;
  std::thread thread_;
};

// The launcher for the program's end: every launch starts a new peer with the behaviour set at that time.
class FakeWebViews {
 public:
  webview::LaunchWebViewProcess launcher();
  PeerBehaviour next;  // for the next launch
  std::optional<std::string> launch_error;

  // Launched so far.
  std::shared_ptr<FakePeer> peer(std::size_t index) const;
  std::size_t launches() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
};

template <class T>
std::optional<T> FakePeer::wait_for(std::chrono::milliseconds timeout,
                                    const std::function<bool(const T&)>& match) const {
  std::unique_lock lock(mutex_);
  std::optional<T> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& message : received_) {
      if (auto* m = std::get_if<T>(&message); m && (!match || match(*m))) {
        found = *m;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace platform::fake
