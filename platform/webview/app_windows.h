#pragma once
// The windows of a desktop layer's application handle (QtApp, Win32App): hosted in the web-view process,
// which is started for the first window, with their events raised on the layer's event loop and the pages'
// calls handed to the program's dispatcher one at a time, in order, off that loop (a window command waits
// for the web-view process, which may have stopped answering, and a burst of calls must not hold up the
// tray).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/app.h"
#include "platform/webview/call_queue.h"
#include "platform/webview/hosted_windows.h"

namespace platform::webview {

class AppWindows final : public WindowEvents {
 public:
  // What the layer gives: a way to run a job on its event loop's thread later (false once it has ended),
  // to end the loop with a code, and to run a program handler (an exception escaping it is fatal).
  struct Layer {
    std::function<bool(std::function<void()>)> post;
    std::function<void(int)> quit;
    std::function<void(const char*, const std::function<void()>&)> guarded;
  };
  AppWindows(App& app, const AppHooks& hooks, LaunchWebViewProcess launch, Layer layer);

  // Any thread.
  std::shared_ptr<Window> get(const std::string& label);
  // Not on the event loop's thread: a first window waits for its process to start, and the tray goes on
  // meanwhile.
  Result<std::shared_ptr<Window>> build(const WindowSettings& settings);
  // Any thread: starts the web-view process and its engine ahead of a likely window, on a task (its start
  // waits for the process's first word, which must not hold up the caller, e.g. the tray's menu). One at a
  // time: a tray host that says its menu opens over and over starts no crowd of tasks.
  void prepare(Theme theme, Duration unused_for);
  // The program is ending (an exit was asked for): the last window's close asks for no exit of its own.
  void exiting() { exit_requested_ = true; }
  // Ends the web-view process (its windows close, and its storage is written) and the queue of calls;
  // later builds fail.
  void shut_down();

  // WindowEvents, from the web-view process's connection.
  void guarded(const char* what, const std::function<void()>& handler) override;
  void page_call(std::shared_ptr<Window> window, protocol::PageCall call, Respond respond) override;
  // Raises the window-destroyed event and, for the last window, a code-less exit request.
  void window_destroyed(const std::string& label, const std::string& cause) override;

 private:
  // Made for the first window, so a program that lives in the tray runs none of the web-view code. Null
  // before, and once shut down.
  HostedWindows* windows(bool make);

  App& app_;
  const AppHooks& hooks_;
  LaunchWebViewProcess launch_;
  Layer layer_;
  std::mutex mutex_;
  std::unique_ptr<HostedWindows> windows_;
  CallQueue page_calls_;
  std::atomic<bool> preparing_{false};  // a task is getting a window ready
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> exit_requested_{false};
};

}  // namespace platform::webview
