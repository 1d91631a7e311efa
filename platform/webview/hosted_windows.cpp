#include "platform/webview/hosted_windows.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <thread>

#include "platform/webview/socket_io.h"

namespace platform::webview {

using nlohmann::json;

namespace {

constexpr char kGone[] = "runtime error: the window no longer exists";
constexpr char kStoppedAnswering[] = "the web view's process stopped answering";

TimePoint now() {
  return std::chrono::steady_clock::now();
}

}  // namespace

// A window of the web-view process. Its operations wait for the web-view process's reply, each at most the
// bound of an operation.
class RemoteWindow final : public Window {
 public:
  RemoteWindow(std::weak_ptr<Connection> connection, std::string label)
      : connection_(std::move(connection)), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Status load_url(const std::string& url) override {
    auto op = make(protocol::Op::LoadUrl);
    op.url = url;
    return done(run(op));
  }
  Result<std::string> url() override {
    auto value = run(make(protocol::Op::Url));
    if (!value) return std::move(value).take_error();
    if (!value->is_string()) return malformed();
    return value->get<std::string>();
  }
  Result<bool> is_maximized() override { return flag(protocol::Op::IsMaximized); }
  Result<bool> is_maximizable() override { return flag(protocol::Op::IsMaximizable); }
  Result<std::optional<Monitor>> current_monitor() override {
    auto value = run(make(protocol::Op::CurrentMonitor));
    if (!value) return std::move(value).take_error();
    auto monitor = protocol::read_monitor(*value);
    if (!monitor) return malformed();
    return std::move(*monitor);
  }
  Status maximize() override { return simple(protocol::Op::Maximize); }
  Status unmaximize() override { return simple(protocol::Op::Unmaximize); }
  Status minimize() override { return simple(protocol::Op::Minimize); }
  Status unminimize() override { return simple(protocol::Op::Unminimize); }
  Status show() override { return simple(protocol::Op::Show); }
  Status set_focus() override { return simple(protocol::Op::SetFocus); }
  Status close() override { return simple(protocol::Op::Close); }
  Status center() override { return simple(protocol::Op::Center); }
  Status set_resizable(bool resizable) override { return with_flag(protocol::Op::SetResizable, resizable); }
  Status set_maximizable(bool maximizable) override {
    return with_flag(protocol::Op::SetMaximizable, maximizable);
  }
  Status set_min_inner_size(double width, double height) override {
    return with_size(protocol::Op::SetMinInnerSize, width, height);
  }
  Status set_inner_size(double width, double height) override {
    return with_size(protocol::Op::SetInnerSize, width, height);
  }
  Status start_dragging() override { return simple(protocol::Op::StartDragging); }

  bool lost() const override;

  void mark_gone(bool lost) {
    lost_ = lost;
    gone_ = true;
  }

 private:
  Result<json> run(protocol::WindowOp op);
  static protocol::WindowOp make(protocol::Op kind) {
    protocol::WindowOp op;
    op.op = kind;
    return op;
  }
  static Status done(Result<json> value) {
    if (!value) return std::move(value).take_error();
    return {};
  }
  Status simple(protocol::Op kind) { return done(run(make(kind))); }
  Status with_flag(protocol::Op kind, bool flag) {
    auto op = make(kind);
    op.flag = flag;
    return done(run(op));
  }
  // Sizes are checked here, as only finite numbers cross.
  Status with_size(protocol::Op kind, double width, double height) {
    if (auto checked = protocol::check_size(width, height); !checked) return checked;
    auto op = make(kind);
    op.width = width;
    op.height = height;
    return done(run(op));
  }
  Result<bool> flag(protocol::Op kind) {
    auto value = run(make(kind));
    if (!value) return std::move(value).take_error();
    if (!value->is_boolean()) return malformed();
    return value->get<bool>();
  }
  static Error malformed() {
    return err("runtime error: the web view's process answered with something else");
  }

  std::weak_ptr<Connection> connection_;
  std::string label_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> lost_{false};
};

// One web-view process and the windows it hosts. Its reader thread keeps it alive until the process has
// ended and been reaped.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<HelperProcess> process, WindowEvents& events, Bounds bounds)
      : process_(std::move(process)), events_(events), bounds_(bounds) {}

  void start() {
    std::thread([self = shared_from_this()] { self->read_loop(); }).detach();
  }

  // Once it is ready: pings it until it ends, so one that stopped answering is noticed while nothing is asked
  // of it. A build may hold its event loop for long (the first starts the web engine): no ping goes out while
  // one is under way, and one sent before it is answered first.
  void start_pings() {
    std::thread([self = shared_from_this()] { self->ping_loop(); }).detach();
  }

  Status wait_ready() {
    std::unique_lock lock(mutex_);
    if (cv_.wait_until(lock, now() + bounds_.start, [&] { return ready_ || ended_; }) && ready_) return {};
    bool ended = ended_;
    std::string cause = cause_;
    lock.unlock();
    if (!ended) {
      stop("the web view's process did not start in time");
      return err("runtime error: the web view's process did not start in time");
    }
    return err("runtime error: " + (cause.empty() ? std::string("the web view's process ended") : cause));
  }

  Result<std::shared_ptr<Window>> build(const WindowSettings& settings) {
    if (auto checked = protocol::check_size(settings.width, settings.height); !checked)
      return std::move(checked).take_error();
    if (auto checked = protocol::check_size(settings.min_width, settings.min_height); !checked)
      return std::move(checked).take_error();
    auto window = std::make_shared<RemoteWindow>(weak_from_this(), settings.label);
    {
      std::lock_guard lock(mutex_);
      if (windows_.count(settings.label))
        return err("runtime error: a window with label `" + settings.label + "` already exists");
      windows_[settings.label] = Entry{window, settings.on_navigation, settings.on_new_window, false};
    }
    auto setup = protocol::setup_of(settings);
    auto answer = request(
        [&](std::uint64_t id) {
          return protocol::Build{id, setup};
        },
        bounds_.build, settings.label);
    if (!answer) {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(settings.label);
      if (found != windows_.end() && found->second.window == window && !found->second.built)
        windows_.erase(found);
      return std::move(answer).take_error();
    }
    return std::shared_ptr<Window>(window);
  }

  // Any thread: one request, and the wait for its reply.
  Result<json> request(const std::function<protocol::Message(std::uint64_t id)>& make, Duration bound,
                       const std::string& builds = {}) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || !cause_.empty()) return err(ended_error());
      id = ++next_id_;
      pending_[id] = Pending{builds, std::nullopt};
    }
    auto deadline = now() + bound;
    // A socket closed for writing means the process is ending: its reader is about to say how.
    Written written = send(make(id), deadline);
    std::unique_lock lock(mutex_);
    if (written != Written::kTimedOut) {
      cv_.wait_until(lock, deadline, [&] { return pending_[id].answer.has_value() || ended_; });
    }
    auto pending = std::move(pending_[id]);
    pending_.erase(id);
    if (pending.answer) return pending.answer->result();
    if (ended_) return err(ended_error());
    lock.unlock();
    stop(kStoppedAnswering);
    return err(std::string("runtime error: ") + kStoppedAnswering);
  }

  Duration op_bound() const { return bounds_.op; }

  // Stopped: its windows are lost, also before its reader has seen it go.
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return !cause_.empty();
  }

  // None once it was stopped.
  std::shared_ptr<Window> get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    if (!cause_.empty()) return nullptr;
    auto found = windows_.find(label);
    if (found == windows_.end() || !found->second.built) return nullptr;
    return found->second.window;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return windows_.empty();
  }

  // Told to end, stopped (its reader has yet to see it go), or ended: no new window goes to it.
  bool ending() const {
    std::lock_guard lock(mutex_);
    return ending_ || ended_ || !cause_.empty();
  }

  // Tells it to end; its reader kills it when it has not ended by the end bound.
  void end() {
    {
      std::lock_guard lock(mutex_);
      if (ending_ || ended_) return;
      ending_ = true;
      end_deadline_ = now() + bounds_.end;
    }
    cv_.notify_all();
    send(protocol::Quit{}, now() + bounds_.end);
  }

  // Ends it and waits until it has been reaped and has said all it had to say: killed when it has not ended
  // by the end bound, and given up on after as long again (a process the kernel cannot end yet is left to
  // its reader).
  void end_and_wait() {
    end();
    std::unique_lock lock(mutex_);
    if (cv_.wait_until(lock, end_deadline_, [&] { return finished_; })) return;
    lock.unlock();
    kill();
    lock.lock();
    cv_.wait_until(lock, now() + bounds_.end, [&] { return finished_; });
  }

 private:
  struct Entry {
    std::shared_ptr<RemoteWindow> window;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    bool built = false;
  };
  struct Pending {
    std::string builds;  // the label of the window a build request builds
    std::optional<protocol::Answer> answer;
  };

  Written send(const protocol::Message& message, TimePoint deadline) {
    return send_frame(protocol::encode(message), deadline);
  }

  // A process that reads nothing until the deadline has stopped answering.
  Written send_frame(const std::string& frame, TimePoint deadline) {
    Written written;
    {
      std::lock_guard lock(write_mutex_);
      written = write_all(process_->fd(), frame, deadline);
    }
    if (written == Written::kTimedOut) stop(kStoppedAnswering);
    return written;
  }

  // Ends it for `cause` (the first cause given stays), which every window it had is then destroyed with.
  void stop(const std::string& cause) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_ && cause_.empty()) cause_ = cause;
    }
    cv_.notify_all();
    kill();
  }

  void ping_loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        auto quiet = [&] { return ending_ || ended_ || !cause_.empty(); };
        if (cv_.wait_until(lock, now() + bounds_.ping, quiet)) return;
        bool building = std::any_of(pending_.begin(), pending_.end(),
                                    [](const auto& p) { return !p.second.builds.empty(); });
        if (building) continue;
      }
      auto pong = request([](std::uint64_t id) { return protocol::Message(protocol::Ping{id}); }, bounds_.op);
      if (!pong) return;
    }
  }

  void kill() { process_->kill(); }

  std::string ended_error() const { return cause_.empty() ? std::string(kGone) : "runtime error: " + cause_; }

  void read_loop() {
    protocol::FrameReader frames;
    char buffer[64 * 1024];
    bool killed_at_end = false;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (ending_ && !killed_at_end) timeout = poll_timeout(end_deadline_);
      }
      pollfd readable{process_->fd(), POLLIN, 0};
      int ready = ::poll(&readable, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) {  // told to end, and it has not
        kill();
        killed_at_end = true;
        continue;
      }
      ssize_t got = ::read(process_->fd(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) break;
      frames.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      while (auto message = frames.next()) {
        if (!*message) {
          stop("the web view's process sent a message that could not be read: " + message->error());
          break;
        }
        handle(std::move(**message));
      }
    }
    finish();
  }

  void finish() {
    std::string how = process_->reap(bounds_.end);
    std::vector<Entry> gone;
    std::string cause;
    {
      std::lock_guard lock(mutex_);
      if (cause_.empty() && !ending_) cause_ = "the web view's process ended unexpectedly (" + how + ")";
      cause = cause_;
      ended_ = true;
      for (auto& [label, entry] : windows_) gone.push_back(std::move(entry));
      windows_.clear();
    }
    cv_.notify_all();
    for (auto& entry : gone) {
      entry.window->mark_gone(!cause.empty());
      if (entry.built) events_.window_destroyed(entry.window->label(), cause);
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  void handle(protocol::Message message) {
    std::visit([this](auto& m) { on(m); }, message);
  }

  void on(const protocol::Ready&) {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
  }

  void on(protocol::Reply& reply) {
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(reply.id);
      if (found == pending_.end()) return;  // its requester has given up
      // A built window counts from here on, before any later message of its page is handled.
      if (!found->second.builds.empty()) {
        auto window = windows_.find(found->second.builds);
        // A refused one is taken out by its requester.
        if (window != windows_.end() && reply.answer.ok) window->second.built = true;
      }
      found->second.answer = std::move(reply.answer);
    }
    cv_.notify_all();
  }

  void on(const protocol::Navigation& navigation) {
    NavigationHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto found = windows_.find(navigation.label); found != windows_.end())
        handler = found->second.on_navigation;
    }
    bool allow = false;
    if (handler) events_.guarded("the navigation handler", [&] { allow = handler(navigation.url); });
    send(protocol::NavigationAnswer{navigation.id, allow}, now() + bounds_.op);
  }

  void on(const protocol::NewWindow& request) {
    NewWindowHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto found = windows_.find(request.label); found != windows_.end())
        handler = found->second.on_new_window;
    }
    if (handler) {
      NewWindowRequest asked{request.url, request.opener, request.user_gesture};
      events_.guarded("the new-window handler", [&] { handler(asked); });
    }
  }

  void on(protocol::PageCall& call) {
    std::shared_ptr<Window> window;
    {
      std::lock_guard lock(mutex_);
      if (auto found = windows_.find(call.label); found != windows_.end() && found->second.built)
        window = found->second.window;
    }
    auto used = std::make_shared<std::atomic<bool>>(false);
    Respond respond = [self = weak_from_this(), id = call.id, used, bound = bounds_.op](Result<json> result) {
      if (used->exchange(true)) return;
      auto connection = self.lock();
      if (!connection) return;
      protocol::CallAnswer answer{id, result.ok(), {}};
      answer.text = result ? result->dump(-1, ' ', false, json::error_handler_t::replace) : result.error();
      // An error text can quote what the page sent, so it can outgrow what the process takes.
      auto frame = protocol::encode(answer);
      if (!protocol::fits(frame))
        frame = protocol::encode(
            protocol::CallAnswer{id, false, "the command's answer is too large for the page"});
      connection->send_frame(frame, now() + bound);
    };
    events_.page_call(std::move(window), std::move(call), std::move(respond));
  }

  void on(const protocol::Destroyed& destroyed) {
    std::optional<Entry> gone;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(destroyed.label);
      if (found == windows_.end()) return;
      gone = std::move(found->second);
      windows_.erase(found);
      last = windows_.empty();
    }
    gone->window->mark_gone(false);
    if (gone->built) events_.window_destroyed(destroyed.label, "");
    // Nothing left to show: the web engine goes with its process.
    if (last) end();
  }

  // Messages only the program sends.
  template <class T>
  void on(const T&) {
    stop("the web view's process sent a message only the program sends");
  }

  std::unique_ptr<HelperProcess> process_;
  WindowEvents& events_;
  const Bounds bounds_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ending_ = false;
  bool ended_ = false;     // reaped: every request fails from here on
  bool finished_ = false;  // its reader has reported everything and ends
  TimePoint end_deadline_;
  std::string cause_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::string, Entry> windows_;
};

bool RemoteWindow::lost() const {
  if (gone_) return lost_;
  auto connection = connection_.lock();
  return connection && connection->stopped();
}

Result<json> RemoteWindow::run(protocol::WindowOp op) {
  if (gone_) return err(kGone);
  auto connection = connection_.lock();
  if (!connection) return err(kGone);
  op.label = label_;
  return connection->request(
      [&](std::uint64_t id) {
        op.id = id;
        return protocol::Message(op);
      },
      connection->op_bound());
}

// ---------------------------------------------------------------- RemoteWindows

RemoteWindows::RemoteWindows(LaunchHelper launch, WindowEvents& events, Bounds bounds)
    : launch_(std::move(launch)), events_(events), bounds_(bounds) {}

RemoteWindows::~RemoteWindows() {
  shut_down();
}

Result<std::shared_ptr<Connection>> RemoteWindows::running() {
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return err("runtime error: the event loop has ended");
    if (current_ && !current_->ending()) return current_;
    old = std::move(current_);
  }
  // The one still ending holds the web view's storage until it is gone.
  if (old) old->end_and_wait();
  auto launched = launch_();
  if (!launched) return std::move(launched).take_error();
  auto connection = std::make_shared<Connection>(std::move(*launched), events_, bounds_);
  connection->start();
  if (auto ready = connection->wait_ready(); !ready) {
    connection->end_and_wait();
    return std::move(ready).take_error();
  }
  connection->start_pings();
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    connection->end();
    return err("runtime error: the event loop has ended");
  }
  current_ = connection;
  return connection;
}

Result<std::shared_ptr<Window>> RemoteWindows::build(const WindowSettings& settings) {
  std::lock_guard build(build_mutex_);
  auto connection = running();
  if (!connection) return std::move(connection).take_error();
  auto window = (*connection)->build(settings);
  if (!window && (*connection)->empty()) (*connection)->end();
  return window;
}

std::shared_ptr<Window> RemoteWindows::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->get(label) : nullptr;
}

bool RemoteWindows::empty() const {
  std::lock_guard lock(mutex_);
  return !current_ || current_->empty();
}

void RemoteWindows::shut_down() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    connection = std::move(current_);
  }
  if (connection) connection->end_and_wait();
}

}  // namespace platform::webview
