#pragma once
// The application handle on Qt 6. Its members may be called from any thread; tray, menu and dialog work is
// carried out on the event-loop thread (see GuiThread). The windows live in the web-view process
// (platform/webview/hosted_windows.h): the program itself never loads the web engine.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <QPointer>

#include "platform/app_base.h"
#include "platform/os/instance.h"
#include "platform/qt/gui_thread.h"
#include "platform/webview/app_windows.h"

class QObject;

namespace platform::qt {

class QtApp final : public AppBase {
 public:
  // On the event-loop thread, after the application object exists. `args`: the program's command line as
  // it was started, which the web-view process gets too.
  QtApp(AppHooks hooks, AppDescription description, std::vector<std::string> args = {});

  std::string framework_name() const override { return "qt"; }
  std::string framework_version() const override;

  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  // Starts the web-view process and its engine on a task of its own ("prepare window"); a hint while one
  // runs is dropped.
  void prepare_window(Theme theme, Duration unused_for) override;

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSettings settings) override;
  Result<Image> decode_png(const std::vector<std::uint8_t>& png) override;

  void show_error_box(const std::string& title, const std::string& message) override;
  void show_error_box_blocking(const std::string& title, const std::string& message) override;
  bool ask(const std::string& title, const std::string& message, const std::string& accept_label,
           const std::string& refuse_label) override;
  Status notify(const std::string& title, const std::string& body) override;
  Status open_url(const std::string& url) override;
  void exit(int code) override;

  // --- for the platform's own parts (event-loop thread unless said otherwise)
  GuiThread& gui() { return *gui_; }
  // Any thread: runs `job` on the event-loop thread; "runtime error: ..." once the loop has ended.
  Status on_gui(const std::function<Status()>& job);
  bool post_to_gui(std::function<void()> job) { return gui_->post(std::move(job)); }
  template <class T>
  Result<T> on_gui_value(const std::function<Result<T>()>& job) {
    std::optional<Result<T>> out;
    if (!gui_->run([&] { out.emplace(job()); })) return loop_ended();
    return std::move(*out);
  }
  static Error loop_ended();

  // Runs a program handler, on any thread; an exception escaping it is fatal (exit code 101).
  void guarded(const char* what, const std::function<void()>& handler);
  void fail_fatally(const std::string& description) override;

  void track(QObject* object);  // deleted at shut-down unless gone before
  bool shutting_down() const { return shutting_down_; }
  // After the event loop ended: stops hearing launches, drops queued calls, ends the web-view process, closes
  // dialogs and trays.
  void shut_down();

 private:
  std::unique_ptr<GuiThread> gui_;

  webview::AppWindows windows_;

  // Event-loop thread only.
  std::vector<QPointer<QObject>> owned_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace platform::qt
