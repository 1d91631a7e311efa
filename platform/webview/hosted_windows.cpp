#include "platform/webview/hosted_windows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "platform/os/thread_name.h"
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
class HostedWindow final : public Window {
 public:
  HostedWindow(std::weak_ptr<Connection> connection, std::string label)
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

// The requests to one web-view process awaiting their replies, matched by id. Every wait ends once the
// process has ended.
class Replies {
 public:
  // A new request's id; none once the process has ended. `builds`: the label of the window a build
  // request builds, empty for any other. `holds`: the request may hold the process's event loop for long
  // (a build, or starting the engine).
  std::optional<std::uint64_t> open(std::string builds, bool holds) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    auto id = ++next_id_;
    pending_[id] = Pending{std::move(builds), holds, std::nullopt};
    return id;
  }

  // The reply to request `id`, waited for (with `wait`) until it comes, the process has ended or the
  // deadline passes; none when it has not come. The request is forgotten: a later reply is dropped.
  std::optional<protocol::Answer> take(std::uint64_t id, TimePoint deadline, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) cv_.wait_until(lock, deadline, [&] { return pending_[id].answer.has_value() || closed_; });
    auto answer = std::move(pending_[id].answer);
    pending_.erase(id);
    return answer;
  }

  // Hands `answer` to request `id`, unless its requester has given up. `matched(builds)` runs first,
  // before the requester can see the answer.
  template <class Matched>
  void answer(std::uint64_t id, protocol::Answer answer, Matched&& matched) {
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(id);
      if (found == pending_.end()) return;
      matched(found->second.builds);
      found->second.answer = std::move(answer);
    }
    cv_.notify_all();
  }

  // Whether a build, or a request as long, is awaiting its reply.
  bool building() const {
    std::lock_guard lock(mutex_);
    return std::any_of(pending_.begin(), pending_.end(), [](const auto& p) { return p.second.holds; });
  }

  // The process has ended: no request is opened from now on, and the waiting ones stop waiting.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Pending {
    std::string builds;
    bool holds = false;
    std::optional<protocol::Answer> answer;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Pending> pending_;
};

// The windows of one web-view process by label, with their handlers. A window is handed out once its
// build has been answered, from then on until it is gone.
class WindowRegistry {
 public:
  struct Entry {
    std::shared_ptr<HostedWindow> window;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    bool built = false;
  };

  // False when a window of that label is there already.
  bool add(const std::string& label, Entry entry) {
    std::lock_guard lock(mutex_);
    return windows_.try_emplace(label, std::move(entry)).second;
  }

  // Takes out `window` while its build has not been answered (a refused or unanswered build).
  void drop_unbuilt(const std::string& label, const std::shared_ptr<HostedWindow>& window) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found != windows_.end() && found->second.window == window && !found->second.built)
      windows_.erase(found);
  }

  void mark_built(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (auto found = windows_.find(label); found != windows_.end()) found->second.built = true;
  }

  // None while it is not built.
  std::shared_ptr<HostedWindow> built(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end() || !found->second.built) return nullptr;
    return found->second.window;
  }

  NavigationHandler navigation_handler(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? NavigationHandler() : found->second.on_navigation;
  }

  NewWindowHandler new_window_handler(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? NewWindowHandler() : found->second.on_new_window;
  }

  struct Taken {
    Entry entry;
    bool last = false;  // no window is left
  };
  std::optional<Taken> take(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    Taken taken{std::move(found->second)};
    windows_.erase(found);
    taken.last = windows_.empty();
    return taken;
  }

  std::vector<Entry> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> all;
    for (auto& [label, entry] : windows_) all.push_back(std::move(entry));
    windows_.clear();
    return all;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return windows_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> windows_;
};

// Where one web-view process stands: ready, told to end (by when), stopped for a cause, ended (reaped),
// and finished (its reader has reported everything).
class Lifecycle {
 public:
  void mark_ready() {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
  }

  struct Start {
    bool ready = false;
    bool ended = false;
    std::string cause;
  };
  // Waits until it is ready or has ended, at most until `deadline`.
  Start wait_ready(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    bool ready = cv_.wait_until(lock, deadline, [&] { return ready_ || ended_; }) && ready_;
    return Start{ready, ended_, cause_};
  }

  // Keeps the first cause, given before it ended.
  void stop(const std::string& cause) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_ && cause_.empty()) cause_ = cause;
    }
    cv_.notify_all();
  }

  // The first time, and before it ended: notes that it must have ended by `deadline`.
  bool tell_to_end(TimePoint deadline) {
    {
      std::lock_guard lock(mutex_);
      if (ending_ || ended_) return false;
      ending_ = true;
      end_deadline_ = deadline;
    }
    cv_.notify_all();
    return true;
  }

  // When told to end: by when it must have.
  std::optional<TimePoint> end_deadline() const {
    std::lock_guard lock(mutex_);
    return ending_ ? std::optional<TimePoint>(end_deadline_) : std::nullopt;
  }

  // Reaped, having ended `how`: answers the cause its windows go with (empty for an end it was told to).
  std::string mark_ended(const std::string& how) {
    std::string cause;
    {
      std::lock_guard lock(mutex_);
      if (cause_.empty() && !ending_) cause_ = "the web view's process ended unexpectedly (" + how + ")";
      ended_ = true;
      cause = cause_;
    }
    cv_.notify_all();
    return cause;
  }

  void mark_finished() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  bool wait_finished(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return finished_; });
  }

  // Started for a window not asked for yet: it is told to end at `until` (the later of the times given)
  // unless a build claims it first. False when it is ending, or a build has claimed it.
  bool hold_unclaimed(TimePoint until) {
    {
      std::lock_guard lock(mutex_);
      if (ending_ || ended_ || !cause_.empty() || claimed_) return false;
      if (!unclaimed_until_ || *unclaimed_until_ < until) unclaimed_until_ = until;
    }
    cv_.notify_all();
    return true;
  }

  // A build takes it: it no longer ends unclaimed. False when it is ending; `idle` says whether it was
  // started without a build and has waited unclaimed.
  bool claim(bool& idle) {
    std::lock_guard lock(mutex_);
    if (ending_ || ended_ || !cause_.empty()) return false;
    idle = !claimed_ && unclaimed_until_.has_value();
    claimed_ = true;
    unclaimed_until_.reset();
    return true;
  }

  // Told to end (as tell_to_end) when it is unclaimed past its time at `at`.
  bool tell_to_end_unclaimed(TimePoint at, TimePoint deadline) {
    {
      std::lock_guard lock(mutex_);
      if (claimed_ || !unclaimed_until_ || at < *unclaimed_until_ || ending_ || ended_) return false;
      ending_ = true;
      end_deadline_ = deadline;
    }
    cv_.notify_all();
    return true;
  }

  // Waits until `deadline`, or until it is due to end unclaimed when that comes sooner (also when it is held
  // meanwhile), unless it is told to end, stopped or ended first; answers whether it was.
  bool wait_quiet(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (ending_ || ended_ || !cause_.empty()) return true;
      TimePoint until = deadline;
      if (!claimed_ && unclaimed_until_ && *unclaimed_until_ < until) until = *unclaimed_until_;
      if (now() >= until) return false;
      cv_.wait_until(lock, until);
    }
  }

  // Stopped or ended: no request goes to it.
  bool refuses_requests() const {
    std::lock_guard lock(mutex_);
    return ended_ || !cause_.empty();
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return !cause_.empty();
  }
  bool ending() const {
    std::lock_guard lock(mutex_);
    return ending_ || ended_ || !cause_.empty();
  }

  // What a request to it fails with once it refuses them.
  std::string ended_error() const {
    std::lock_guard lock(mutex_);
    return cause_.empty() ? std::string(kGone) : "runtime error: " + cause_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ending_ = false;
  bool ended_ = false;     // reaped: every request fails from here on
  bool finished_ = false;  // its reader has reported everything and ends
  bool claimed_ = false;   // a build has taken it
  std::optional<TimePoint> unclaimed_until_;
  TimePoint end_deadline_;
  std::string cause_;
};

// Answers what a web-view process asks about its windows: whether a navigation may go ahead (the window's
// handler decides), a page's request for a new window (its handler is told) and a page's native command
// (the program answers it, once, from any thread). Answers go back through `send`.
class Questions {
 public:
  using Send = std::function<void(const std::string& frame, TimePoint deadline)>;

  Questions(const WindowRegistry& windows, WindowEvents& events, Duration bound)
      : windows_(windows), events_(events), bound_(bound) {}

  void navigation(const protocol::Navigation& navigation, const Send& send) {
    NavigationHandler handler = windows_.navigation_handler(navigation.label);
    bool allow = false;
    if (handler) events_.guarded("the navigation handler", [&] { allow = handler(navigation.url); });
    send(protocol::encode(protocol::NavigationAnswer{navigation.id, allow}), now() + bound_);
  }

  void new_window(const protocol::NewWindow& request) {
    NewWindowHandler handler = windows_.new_window_handler(request.label);
    if (handler) {
      NewWindowRequest asked{request.url, request.opener, request.user_gesture};
      events_.guarded("the new-window handler", [&] { handler(asked); });
    }
  }

  // `send` may be called from any thread, and after the connection is gone.
  void page_call(protocol::PageCall& call, Send send) {
    std::shared_ptr<Window> window = windows_.built(call.label);
    auto used = std::make_shared<std::atomic<bool>>(false);
    Respond respond = [send = std::move(send), id = call.id, used, bound = bound_](Result<json> result) {
      if (used->exchange(true)) return;
      protocol::CallAnswer answer{id, result.ok(), {}};
      answer.text = result ? result->dump(-1, ' ', false, json::error_handler_t::replace) : result.error();
      // An error text can quote what the page sent, so it can outgrow what the process takes.
      auto frame = protocol::encode(answer);
      if (!protocol::fits(frame))
        frame = protocol::encode(
            protocol::CallAnswer{id, false, "the command's answer is too large for the page"});
      send(frame, now() + bound);
    };
    events_.page_call(std::move(window), std::move(call), std::move(respond));
  }

 private:
  const WindowRegistry& windows_;
  WindowEvents& events_;
  const Duration bound_;
};

// One web-view process and the windows it hosts: its requests, its windows, where it stands and the
// answers to its questions each have a piece of their own; this reads what the process sends and hands
// it on. Its reader thread keeps it alive until the process has ended and been reaped.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<WebViewProcess> process, WindowEvents& events, Bounds bounds)
      : process_(std::move(process)),
        events_(events),
        bounds_(bounds),
        questions_(windows_, events, bounds.op) {}

  void start() {
    std::thread([self = shared_from_this()] {
      os::name_this_thread("wv-reader");
      self->read_loop();
    }).detach();
  }

  // Once it is ready: pings it until it ends, so one that stopped answering is noticed while nothing is asked
  // of it. A build may hold its event loop for long (the first starts the web engine): no ping goes out while
  // one is under way, and one sent before it is answered first.
  void start_pings() {
    std::thread([self = shared_from_this()] {
      os::name_this_thread("wv-ping");
      self->ping_loop();
    }).detach();
  }

  Status wait_ready() {
    auto start = lifecycle_.wait_ready(now() + bounds_.start);
    if (start.ready) return {};
    if (!start.ended) {
      stop("the web view's process did not start in time");
      return err("runtime error: the web view's process did not start in time");
    }
    return err("runtime error: " +
               (start.cause.empty() ? std::string("the web view's process ended") : start.cause));
  }

  Result<std::shared_ptr<Window>> build(const WindowSettings& settings) {
    if (auto checked = protocol::check_size(settings.width, settings.height); !checked)
      return std::move(checked).take_error();
    if (auto checked = protocol::check_size(settings.min_width, settings.min_height); !checked)
      return std::move(checked).take_error();
    auto window = std::make_shared<HostedWindow>(weak_from_this(), settings.label);
    if (!windows_.add(settings.label, {window, settings.on_navigation, settings.on_new_window, false}))
      return err("runtime error: a window with label `" + settings.label + "` already exists");
    auto setup = protocol::setup_of(settings);
    auto answer = request(
        [&](std::uint64_t id) {
          return protocol::Build{id, setup};
        },
        bounds_.build, settings.label, true);
    if (!answer) {
      windows_.drop_unbuilt(settings.label, window);
      return std::move(answer).take_error();
    }
    return std::shared_ptr<Window>(window);
  }

  // Gets it ready for a window of `theme` that no build has claimed yet, to be ended at `until` unless one
  // does: its engine is started, once. Nothing to do for one a build has claimed.
  Status prepare(Theme theme, TimePoint until) {
    if (!lifecycle_.hold_unclaimed(until)) {
      return lifecycle_.ending() ? err(lifecycle_.ended_error()) : Status{};
    }
    if (prepared_.exchange(true)) return {};
    auto answer = request([&](std::uint64_t id) { return protocol::Message(protocol::Prepare{id, theme}); },
                          bounds_.build, {}, true);
    if (!answer) return std::move(answer).take_error();
    return {};
  }

  // For a build, which then goes to it; false when it is ending. One that waited unclaimed since it was
  // prepared is asked first whether it still answers (within the claim bound): a window must not wait on a
  // process that stopped meanwhile, which is ended.
  bool claim() {
    bool idle = false;
    if (!lifecycle_.claim(idle)) return false;
    if (!idle) return true;
    auto pong = request([](std::uint64_t id) { return protocol::Message(protocol::Ping{id}); }, bounds_.claim);
    return pong.ok();
  }

  // Any thread: one request, and the wait for its reply. `holds`: it may hold the process's event loop for
  // long, and no ping goes out meanwhile.
  Result<json> request(const std::function<protocol::Message(std::uint64_t id)>& make, Duration bound,
                       const std::string& builds = {}, bool holds = false) {
    if (lifecycle_.refuses_requests()) return err(lifecycle_.ended_error());
    auto id = replies_.open(builds, holds);
    if (!id) return err(lifecycle_.ended_error());
    auto deadline = now() + bound;
    // A channel closed for writing means the process is ending: its reader is about to say how.
    Written written = send(make(*id), deadline);
    auto answer = replies_.take(*id, deadline, written != Written::kTimedOut);
    if (answer) return answer->result();
    if (lifecycle_.ended()) return err(lifecycle_.ended_error());
    stop(kStoppedAnswering);
    return err(std::string("runtime error: ") + kStoppedAnswering);
  }

  Duration op_bound() const { return bounds_.op; }

  // Stopped: its windows are lost, also before its reader has seen it go.
  bool stopped() const { return lifecycle_.stopped(); }

  // None once it was stopped.
  std::shared_ptr<Window> get(const std::string& label) const {
    if (lifecycle_.stopped()) return nullptr;
    return windows_.built(label);
  }

  bool empty() const { return windows_.empty(); }

  // Told to end, stopped (its reader has yet to see it go), or ended: no new window goes to it.
  bool ending() const { return lifecycle_.ending(); }

  // Tells it to end; its reader kills it when it has not ended by the end bound.
  void end() {
    if (!lifecycle_.tell_to_end(now() + bounds_.end)) return;
    send(protocol::Quit{}, now() + bounds_.end);
  }

  // Ends it and waits until it has been reaped and has said all it had to say: killed when it has not ended
  // by the end bound, and given up on after as long again (a process the kernel cannot end yet is left to
  // its reader).
  void end_and_wait() {
    end();
    if (lifecycle_.wait_finished(lifecycle_.end_deadline().value_or(TimePoint{}))) return;
    kill();
    lifecycle_.wait_finished(now() + bounds_.end);
  }

 private:
  Written send(const protocol::Message& message, TimePoint deadline) {
    return send_frame(protocol::encode(message), deadline);
  }

  // A process that reads nothing until the deadline has stopped answering.
  Written send_frame(const std::string& frame, TimePoint deadline) {
    Written written;
    {
      std::lock_guard lock(write_mutex_);
      written = process_->channel().write_all(frame, deadline);
    }
    if (written == Written::kTimedOut) stop(kStoppedAnswering);
    return written;
  }

  // Ends it for `cause` (the first cause given stays), which every window it had is then destroyed with.
  void stop(const std::string& cause) {
    lifecycle_.stop(cause);
    kill();
  }

  // Also ends it once it has waited unclaimed past its time.
  void ping_loop() {
    for (;;) {
      if (lifecycle_.wait_quiet(now() + bounds_.ping)) return;
      if (lifecycle_.tell_to_end_unclaimed(now(), now() + bounds_.end)) {
        send(protocol::Quit{}, now() + bounds_.end);
        return;
      }
      if (replies_.building()) continue;
      auto pong = request([](std::uint64_t id) { return protocol::Message(protocol::Ping{id}); }, bounds_.op);
      if (!pong) return;
    }
  }

  // Once: a kill can't be refused, and a second one (from the end bound, while the reader is still on its way
  // to seeing the first) adds nothing.
  void kill() {
    if (!killed_.exchange(true)) process_->kill();
  }

  void read_loop() {
    const Channel& channel = process_->channel();
    protocol::FrameReader frames;
    char buffer[64 * 1024];
    bool killed_at_end = false;
    for (;;) {
      std::optional<TimePoint> deadline;
      if (!killed_at_end) deadline = lifecycle_.end_deadline();
      auto waited = channel.wait_readable(deadline);
      if (waited == Channel::Waited::kFailed) break;
      if (waited == Channel::Waited::kTimedOut) {  // told to end, and it has not
        kill();
        killed_at_end = true;
        continue;
      }
      auto got = channel.read_some(buffer, sizeof buffer);
      if (got.kind == Channel::Got::kNothingYet) continue;
      if (got.kind == Channel::Got::kClosed) break;
      frames.feed(std::string_view(buffer, got.size));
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

  // Reaps the process; every window it still had is destroyed with it.
  void finish() {
    std::string how = process_->reap(bounds_.end);
    std::string cause = lifecycle_.mark_ended(how);
    replies_.close();
    for (auto& entry : windows_.take_all()) {
      entry.window->mark_gone(!cause.empty());
      if (entry.built) events_.window_destroyed(entry.window->label(), cause);
    }
    lifecycle_.mark_finished();
  }

  void handle(protocol::Message message) {
    std::visit([this](auto& m) { on(m); }, message);
  }

  void on(const protocol::Ready&) { lifecycle_.mark_ready(); }

  void on(protocol::Reply& reply) {
    const bool ok = reply.answer.ok;
    replies_.answer(reply.id, std::move(reply.answer), [&](const std::string& builds) {
      // A built window counts from here on, before any later message of its page is handled. A refused
      // one is taken out by its requester.
      if (!builds.empty() && ok) windows_.mark_built(builds);
    });
  }

  void on(const protocol::Navigation& navigation) {
    questions_.navigation(navigation,
                          [this](const std::string& frame, TimePoint deadline) { send_frame(frame, deadline); });
  }

  void on(const protocol::NewWindow& request) { questions_.new_window(request); }

  void on(protocol::PageCall& call) {
    questions_.page_call(call, [self = weak_from_this()](const std::string& frame, TimePoint deadline) {
      if (auto connection = self.lock()) connection->send_frame(frame, deadline);
    });
  }

  void on(const protocol::Destroyed& destroyed) {
    auto taken = windows_.take(destroyed.label);
    if (!taken) return;
    taken->entry.window->mark_gone(false);
    // Nothing left to show: the web engine goes with its process. Told so before the program hears of the
    // close, so that a window it opens in answer goes to a new process, not to this ending one.
    if (taken->last) end();
    if (taken->entry.built) events_.window_destroyed(destroyed.label, "");
  }

  // Messages only the program sends.
  template <class T>
  void on(const T&) {
    stop("the web view's process sent a message only the program sends");
  }

  std::unique_ptr<WebViewProcess> process_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> prepared_{false};  // its engine was asked to start before any build
  WindowEvents& events_;
  const Bounds bounds_;
  std::mutex write_mutex_;
  Lifecycle lifecycle_;
  Replies replies_;
  WindowRegistry windows_;
  Questions questions_;  // after windows_, which it reads
};

bool HostedWindow::lost() const {
  if (gone_) return lost_;
  auto connection = connection_.lock();
  return connection && connection->stopped();
}

Result<json> HostedWindow::run(protocol::WindowOp op) {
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

// ---------------------------------------------------------------- HostedWindows

HostedWindows::HostedWindows(LaunchWebViewProcess launch, WindowEvents& events, Bounds bounds)
    : launch_(std::move(launch)), events_(events), bounds_(bounds) {}

HostedWindows::~HostedWindows() {
  shut_down();
}

Result<std::shared_ptr<Connection>> HostedWindows::running(bool for_build) {
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return err("runtime error: the event loop has ended");
    old = current_;
  }
  // The one running takes the build, unless it is ending or, prepared and idle, no longer answers.
  if (old && !old->ending() && (!for_build || old->claim())) return old;
  {
    std::lock_guard lock(mutex_);
    if (current_ == old) current_.reset();
  }
  // The one still ending holds the web view's storage until it is gone.
  if (old) old->end_and_wait();
  auto launched = launch_();
  if (!launched) return std::move(launched).take_error();
  auto connection = std::make_shared<Connection>(std::move(*launched), events_, bounds_);
  if (for_build) (void)connection->claim();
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

Result<std::shared_ptr<Window>> HostedWindows::build(const WindowSettings& settings) {
  std::lock_guard build(build_mutex_);
  auto connection = running(true);
  if (!connection) return std::move(connection).take_error();
  auto window = (*connection)->build(settings);
  if (!window && (*connection)->empty()) (*connection)->end();
  return window;
}

Status HostedWindows::prepare(Theme theme, Duration unused_for) {
  std::lock_guard build(build_mutex_);
  auto connection = running(false);
  if (!connection) return std::move(connection).take_error();
  auto prepared = (*connection)->prepare(theme, now() + unused_for);
  if (!prepared && (*connection)->empty()) (*connection)->end();
  return prepared;
}

std::shared_ptr<Window> HostedWindows::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->get(label) : nullptr;
}

bool HostedWindows::empty() const {
  std::lock_guard lock(mutex_);
  return !current_ || current_->empty();
}

void HostedWindows::shut_down() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    connection = std::move(current_);
  }
  if (connection) connection->end_and_wait();
}

}  // namespace platform::webview
