#pragma once
// What the web-view process's end of its channel to the program does on every system: it builds and operates
// the windows the program asks for and carries the windows' questions (navigations, page calls) to the program
// and the answers back, deciding nothing itself. Each system adds how it reads the channel, how the one wait
// (for a navigation's answer) is done, how the event loop ends, and how it makes its web views. Everything here
// runs on the event-loop thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/webview/protocol.h"
#include "platform/webview/socket_io.h"
#include "platform/webview/web_views.h"

namespace platform::webview {

// What reading the channel found: it stays open, the program has gone, or it said what cannot be read.
enum class LinkRead { kOpen, kEnded, kUnreadable };

// Reads what has arrived on `channel` (which has something to read, or does not block) through `frames`, and
// hands each whole message to `take` in order. What came before the end is handed on too; an unreadable
// message is said on stderr and nothing after it is. Touches nothing but its arguments.
LinkRead read_arrived(const Channel& channel, protocol::FrameReader& frames,
                      const std::function<void(protocol::Message&&)>& take);

class ProgramLinkBase : public WebViewHost {
 public:
  const AppDescription& description() const final { return description_; }
  bool navigation(const std::string& label, const std::string& url) final;
  void new_window(const std::string& label, const NewWindowRequest& request) final;
  void page_call(const std::string& label, const std::string& command, const std::string& args,
                 const std::string& page, Answer answer) final;
  void window_destroyed(const std::string& label) final;

 protected:
  // Exit codes: the program said to end, or went away; the program spoke in a way that cannot be understood.
  static constexpr int kEnded = 0;
  static constexpr int kMisunderstood = 3;

  explicit ProgramLinkBase(AppDescription description);
  virtual ~ProgramLinkBase();

  // Handles one of the program's messages.
  void handle(protocol::Message& message);
  void send(const protocol::Message& message);
  // Closes every window and ends the event loop with `code`.
  void end(int code);
  // For the destructors: closes every window, sending nothing more.
  void close_windows();
  bool ending() const { return ending_; }

 private:
  // The answer to the navigation `id`, asked before `deadline`; none when it did not come in time or the
  // program went (`*timed_out` says which).
  virtual std::optional<bool> await_navigation(std::uint64_t id, TimePoint deadline, bool* timed_out) = 0;
  // Before the navigation `id` is asked.
  virtual void expect_navigation(std::uint64_t /*id*/) {}
  virtual Channel& channel() = 0;
  virtual std::unique_ptr<WebViews> create_views() = 0;
  // Calls end(`code`) from the event loop, once whatever runs now has returned.
  virtual void end_later(int code) = 0;
  // At the start of end(), before the windows close: nothing more is read.
  virtual void stop_reading() {}
  // At the end of end(): leaves the event loop with `code`.
  virtual void quit(int code) = 0;

  void send_frame(const std::string& frame);

  AppDescription description_;
  bool ending_ = false;  // nothing more is sent
  bool ended_ = false;
  std::unique_ptr<WebViews> views_;  // with the first window
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Answer> calls_;
};

}  // namespace platform::webview
