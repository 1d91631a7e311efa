/*
 * Connects a desktop layer to the hosted windows: the HostedWindows instance is made under mutex_
 * on the first build or prepare, and never once shut down. Page calls run one by one on
 * page_calls_, and window-destroyed events run as jobs posted to the layer's loop. The flags are
 * atomic because several threads read them.
 */
#include "platform/webview/app_windows.h"

#include "platform/webview/page_calls.h"

namespace platform::webview {

AppWindows::AppWindows(App& app, const AppHooks& hooks, LaunchWebViewProcess launch, Layer layer)
    : app_(app), hooks_(hooks), launch_(std::move(launch)), layer_(std::move(layer)) {}

HostedWindows* AppWindows::windows(bool make) {
  std::lock_guard lock(mutex_);
  // make is false for get and shut_down, so neither starts the web-view code.
  if (!windows_ && make && !shut_down_) windows_ = std::make_unique<HostedWindows>(launch_, *this);
  return windows_.get();
}

std::shared_ptr<Window> AppWindows::get(const std::string& label) {
  auto* windows = this->windows(false);
  return windows ? windows->get(label) : nullptr;
}

Result<std::shared_ptr<Window>> AppWindows::build(const WindowSettings& settings) {
  auto* windows = this->windows(true);
  if (!windows) return err("runtime error: the event loop has ended");
  return windows->build(settings);
}

void AppWindows::prepare(Theme theme, Duration unused_for) {
  // The exchange lets one preparing task run at a time; later calls return at once until that task
  // clears the flag.
  if (shut_down_ || preparing_.exchange(true)) return;
  app_.runtime().spawn("prepare window", [this, theme, unused_for] {
    // A failure here is met again, and logged, by the build that follows, if one does.
    if (auto* windows = this->windows(true)) (void)windows->prepare(theme, unused_for);
    preparing_ = false;
  });
}

void AppWindows::shut_down() {
  shut_down_ = true;
  if (auto* windows = this->windows(false)) windows->shut_down();
  // Closing after the windows have shut down drops queued calls and waits for the one running.
  page_calls_.close();  // a command still waiting for a window has had its answer by now
}

void AppWindows::guarded(const char* what, const std::function<void()>& handler) {
  layer_.guarded(what, handler);
}

void AppWindows::page_call(std::shared_ptr<Window> window, protocol::PageCall call, Respond respond) {
  page_calls_.post([this, window = std::move(window), call = std::move(call), respond = std::move(respond)] {
    guarded("the command handler", [&] { dispatch_page_call(app_, hooks_, window, call, respond); });
  });
}

void AppWindows::window_destroyed(const std::string& label, const std::string& cause) {
  if (shut_down_) return;
  layer_.post([this, event = WindowDestroyed{label, cause}] {
    // Checked again because shut down may come between posting and running.
    if (shut_down_) return;
    if (hooks_.on_window_destroyed)
      guarded("the window-destroyed handler", [&] { hooks_.on_window_destroyed(app_, event); });
    // An exit request follows only when no window remains and none was asked for already, so
    // several windows closing together raise at most one.
    if (auto* windows = this->windows(false); (windows && !windows->empty()) || exit_requested_) return;
    ExitRequest request;  // the last window closed: a request without a code, which may be refused
    if (hooks_.on_run_event) guarded("the run-event handler", [&] { hooks_.on_run_event(app_, request); });
    if (!request.prevented) {
      exit_requested_ = true;
      layer_.quit(0);
    }
  });
}

}  // namespace platform::webview
