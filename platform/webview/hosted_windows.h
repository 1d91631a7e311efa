#pragma once
// The program's windows as the program holds them while they live in the web-view process: each a Window
// whose operations are requests over their channel, each with a time bound. The web-view process is started
// for the first window and told to end when its last window is gone. One that ends unexpectedly or stops
// answering (an operation or a ping gets no answer in time) takes its windows with it: each counts as
// destroyed, with the cause, is no longer handed out from then on, and the next build starts a new one. Qt-free: the program's side needs no web engine, no display and no event loop of its own.

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/webview/protocol.h"
#include "platform/webview/web_view_process.h"

namespace platform::webview {

// How long the program waits for the web-view process.
struct Bounds {
  Duration start = std::chrono::seconds(30);  // from launching it to its first word
  Duration build = std::chrono::seconds(30);  // building a window; the first one starts the web engine
  Duration op = std::chrono::seconds(10);     // any other operation on a window, and every write to it
  Duration end = std::chrono::seconds(5);     // told to end, before it is killed
  // Between two pings of a running process, each answered within `op`: a process that stopped answering is
  // ended even while nothing is asked of it, and its windows with it.
  Duration ping = std::chrono::seconds(2);
  // A process prepared before any build, idle since, answers a ping within this before a window goes to it;
  // one that doesn't is ended and the window gets a new one.
  Duration claim = std::chrono::seconds(2);
};

using Respond = std::function<void(Result<nlohmann::json>)>;

// The application's side, as its hosted windows need it.
class WindowEvents {
 public:
  // Runs a handler of the program (navigation, new window); an exception escaping it is fatal.
  virtual void guarded(const char* what, const std::function<void()>& handler) = 0;
  // A page of `window` called a native command: answer through `respond`, once, from any thread. Called on
  // the connection's reader thread, which must stay free to carry replies: hand the call on, never run it
  // here.
  virtual void page_call(std::shared_ptr<Window> window, protocol::PageCall call, Respond respond) = 0;
  // A window is gone: closed (`cause` empty), or with its web-view process (`cause` says how).
  virtual void window_destroyed(const std::string& label, const std::string& cause) = 0;

 protected:
  ~WindowEvents() = default;
};

class Connection;

class HostedWindows {
 public:
  HostedWindows(LaunchWebViewProcess launch, WindowEvents& events, Bounds bounds = {});
  ~HostedWindows();  // shut_down()
  HostedWindows(const HostedWindows&) = delete;
  HostedWindows& operator=(const HostedWindows&) = delete;

  // Any thread; one build at a time. Starts the web-view process when none runs (waiting first for one
  // still ending, whose storage the new one takes over). Navigation and new-window requests of the window
  // go to the settings' handlers, on the connection's reader thread, from its first load on.
  Result<std::shared_ptr<Window>> build(const WindowSettings& settings);
  // Any thread; waits while the process starts. A window of `theme` is likely soon: gets the web-view
  // process ready for it without showing anything (started when none runs, its web engine started), so the
  // build only builds. When no build has come `unused_for` from now, the process is ended again (a later
  // prepare before then moves that on). Nothing to do while a process with windows runs.
  Status prepare(Theme theme, Duration unused_for);
  std::shared_ptr<Window> get(const std::string& label) const;
  bool empty() const;
  // Tells the web-view process to end and waits for it (at most `bounds.end`, then it is killed). Later
  // builds fail.
  void shut_down();

 private:
  // The process to use, started when none runs; `for_build`: a build claims it.
  Result<std::shared_ptr<Connection>> running(bool for_build);

  LaunchWebViewProcess launch_;
  WindowEvents& events_;
  Bounds bounds_;
  std::mutex build_mutex_;  // held for a whole build
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> current_;
  bool shut_down_ = false;
};

}  // namespace platform::webview
