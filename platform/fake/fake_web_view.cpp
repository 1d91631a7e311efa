/*
 * Stands in for web-view processes over a Unix socket pair. FakeWebViews::launcher gives the
 * program one end, wrapped as a WebViewProcess, and a new FakePeer the other end. Each FakePeer
 * runs a reader thread that decodes frames and answers pings. The thread records every other
 * message and keeps a window map built by Build and changed by WindowOp, replying as its
 * PeerBehaviour says. Tests drive the peer from their own thread, sending navigation questions,
 * page calls and destroyed windows and waiting for the matching answers. Ending happens once: the
 * first end() stores how the process ended and shuts the socket down, and reap reports that text.
 */
#include "platform/fake/fake_web_view.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::fake {

namespace {

// The program's handle on a peer.
class FakeWebViewProcess final : public webview::WebViewProcess {
 public:
  FakeWebViewProcess(int fd, std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)), channel_(fd) {}
  const webview::Channel& channel() const override { return channel_; }
  void kill() override { peer_->kill(); }
  // The grace period is converted to milliseconds for the peer's reap, which waits that long
  // before killing.
  std::string reap(Duration grace) override {
    return peer_->reap(std::chrono::duration_cast<std::chrono::milliseconds>(grace));
  }

 private:
  std::shared_ptr<FakePeer> peer_;
  webview::Channel channel_;  // closed first: the peer sees its end close
};

}  // namespace

// fd_ and behaviour_ are set in the initializer list before the reader thread starts and reads
// them.
FakePeer::FakePeer(int fd, PeerBehaviour behaviour) : fd_(fd), behaviour_(std::move(behaviour)) {
  thread_ = std::thread([this] { run(); });
}

FakePeer::~FakePeer() {
  // Ending shuts the socket down, so the reader's blocking read returns and the join can finish.
  // An earlier end keeps its own text, and the descriptor is closed only after the join.
  end("exit code 0");
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void FakePeer::run() {
  // Ready goes out before anything is read, so a program waiting for readiness hears it first.
  if (behaviour_.says_ready) send(protocol::Ready{});
  protocol::FrameReader frames;
  char buffer[4096];
  for (;;) {
    // The peer's end is blocking; EINTR is retried, while end of stream or an error stops the
    // loop.
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    frames.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    while (auto message = frames.next()) {
      // A frame that does not decode ends the peer as if it had exited with code 3.
      if (!*message) return end("exit code 3");
      handle(**message);
    }
  }
  end("exit code 0");  // the program closed its end
}

void FakePeer::handle(protocol::Message& message) {
  bool answers;
  // Pings are counted and answered but never added to received(), so tests see only the real
  // requests.
  if (auto* ping = std::get_if<protocol::Ping>(&message)) {
    {
      std::lock_guard lock(mutex_);
      answers = behaviour_.answers;
    }
    ++pings_;
    if (answers) send(protocol::Reply{ping->id, protocol::Answer{}});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    received_.push_back(message);
    answers = behaviour_.answers;
  }
  // Every recorded message wakes the waiters in wait_for.
  cv_.notify_all();
  if (auto* build = std::get_if<protocol::Build>(&message)) {
    // With answers off, the message is still recorded but gets no reply, like a hung process.
    if (!answers) return;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      // A set build_error fails every Build and stores no window. Otherwise the requested fields
      // are copied in, replacing any window with the same label.
      failure = behaviour_.build_error;
      if (!failure) {
        Window w;
        w.url = build->window.url;
        w.width = build->window.width;
        w.height = build->window.height;
        w.min_width = build->window.min_width;
        w.min_height = build->window.min_height;
        w.resizable = build->window.resizable;
        w.maximizable = build->window.maximizable;
        windows_[build->window.label] = w;
      }
    }
    send(protocol::Reply{build->id,
                         failure ? protocol::Answer{false, nullptr, *failure} : protocol::Answer{}});
  } else if (auto* prepare = std::get_if<protocol::Prepare>(&message)) {
    if (!answers) return;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      failure = behaviour_.prepare_error;
    }
    send(protocol::Reply{prepare->id,
                         failure ? protocol::Answer{false, nullptr, *failure} : protocol::Answer{}});
  } else if (auto* op = std::get_if<protocol::WindowOp>(&message)) {
    if (!answers) return;
    protocol::Answer answer;
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(op->label);
      // An op on a label that was never built, or was closed or destroyed, fails with "the window
      // no longer exists".
      if (found == windows_.end()) {
        answer = {false, nullptr, "runtime error: the window no longer exists"};
      } else {
        Window& w = found->second;
        using protocol::Op;
        switch (op->op) {
          case Op::LoadUrl:
            w.url = op->url;
            break;
          case Op::Url:
            answer.value = w.url;
            break;
          case Op::IsMaximized:
            answer.value = w.maximized;
            break;
          case Op::IsMaximizable:
            answer.value = w.maximizable;
            break;
          case Op::CurrentMonitor:
            // Every window reports the same fixed monitor.
            answer.value = protocol::monitor_json(Monitor{"fake", 1920, 1080, 1.0});
            break;
          case Op::Maximize:
            w.maximized = true;
            break;
          case Op::Unmaximize:
            w.maximized = false;
            break;
          case Op::Minimize:
          case Op::Unminimize:
          case Op::Show:
          case Op::SetFocus:
          case Op::Center:
          case Op::StartDragging:
            break;
          case Op::Close:
            closed = true;
            break;
          case Op::SetResizable:
            w.resizable = op->flag;
            break;
          case Op::SetMaximizable:
            w.maximizable = op->flag;
            break;
          case Op::SetMinInnerSize:
            w.min_width = op->width, w.min_height = op->height;
            break;
          case Op::SetInnerSize:
            w.width = op->width, w.height = op->height;
            break;
        }
        // Close erases the window under the lock. The reply is sent first and Destroyed after it,
        // so the program sees its op answered before the window is announced gone.
        if (closed) windows_.erase(found);
      }
    }
    send(protocol::Reply{op->id, answer});
    if (closed) send(protocol::Destroyed{op->label});
  } else if (std::holds_alternative<protocol::Quit>(message)) {
    bool ends;
    {
      std::lock_guard lock(mutex_);
      ends = behaviour_.ends_on_quit;
    }
    // Quit ends the peer only when ends_on_quit is set; otherwise the peer runs until it is killed
    // or the socket closes.
    if (ends) end("exit code 0");
  }
}

void FakePeer::send(const protocol::Message& message) {
  send_bytes(protocol::encode(message));
}

void FakePeer::send_bytes(const std::string& bytes) {
  // Holding write_mutex_ for the whole loop keeps frames from the reader thread and the test
  // thread from interleaving.
  std::lock_guard lock(write_mutex_);
  std::string_view left = bytes;
  while (!left.empty()) {
    // MSG_NOSIGNAL makes a closed socket return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program has gone
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<protocol::Message> FakePeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<FakePeer::Window> FakePeer::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

void FakePeer::set_answers(bool answers) {
  std::lock_guard lock(mutex_);
  behaviour_.answers = answers;
}

std::uint64_t FakePeer::next_id() {
  std::lock_guard lock(mutex_);
  // Request ids start at 1 and grow by one for each request from this peer.
  return ++next_id_;
}

std::optional<bool> FakePeer::ask_navigation(const std::string& label, const std::string& url,
                                             std::chrono::milliseconds timeout) {
  std::uint64_t id = next_id();
  send(protocol::Navigation{id, label, url});
  // Waits for the NavigationAnswer with this id and answers nullopt if none arrives within the
  // timeout.
  auto answer = wait_for<protocol::NavigationAnswer>(timeout, [id](const auto& a) { return a.id == id; });
  if (!answer) return std::nullopt;
  return answer->allow;
}

void FakePeer::report_new_window(const std::string& label, const std::string& url, const std::string& opener,
                                 bool user_gesture) {
  send(protocol::NewWindow{label, url, opener, user_gesture});
}

std::optional<protocol::CallAnswer> FakePeer::call(const std::string& label, const std::string& command,
                                                   const std::string& args, const std::string& page,
                                                   std::chrono::milliseconds timeout) {
  std::uint64_t id = next_id();
  send(protocol::PageCall{id, label, command, args, page});
  // Waits for the CallAnswer with this id; nullopt means none arrived within the timeout.
  return wait_for<protocol::CallAnswer>(timeout, [id](const auto& a) { return a.id == id; });
}

void FakePeer::destroy(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // Destroyed is sent even for a label that is not in the map.
  send(protocol::Destroyed{label});
}

void FakePeer::end(const std::string& how) {
  {
    std::lock_guard lock(mutex_);
    // Only the first end counts, so a later crash, kill or exit keeps the first text.
    if (how_) return;
    how_ = how;
  }
  ::shutdown(fd_, SHUT_RDWR);  // the program sees its socket close
  cv_.notify_all();
}

void FakePeer::crash(const std::string& how) {
  end(how);
}

void FakePeer::kill() {
  // Kills are counted even after the peer has ended, though the end text stays unchanged.
  ++kills_;
  end("signal 9");
}

bool FakePeer::ended() const {
  std::lock_guard lock(mutex_);
  return how_.has_value();
}

std::string FakePeer::reap(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mutex_);
    // Gives the peer up to `grace` to end on its own. Otherwise it is killed, and reap answers
    // "signal 9".
    cv_.wait_for(lock, grace, [&] { return how_.has_value(); });
  }
  if (!ended()) kill();
  std::lock_guard lock(mutex_);
  return *how_;
}

// ---------------------------------------------------------------- FakeWebViews

webview::LaunchWebViewProcess FakeWebViews::launcher() {
  return [this]() -> Result<std::unique_ptr<webview::WebViewProcess>> {
    // A set launch_error fails the launch before any socket is made.
    if (launch_error) return err(*launch_error);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return err("socketpair failed");
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // Each launch copies `next`, so changing it affects later launches only.
    auto peer = std::make_shared<FakePeer>(pair[1], next);
    {
      std::lock_guard lock(mutex_);
      peers_.push_back(peer);
    }
    return std::unique_ptr<webview::WebViewProcess>(new FakeWebViewProcess(pair[0], peer));
  };
}

std::shared_ptr<FakePeer> FakeWebViews::peer(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // An index past the last launch answers null.
  return index < peers_.size() ? peers_[index] : nullptr;
}

std::size_t FakeWebViews::launches() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace platform::fake
