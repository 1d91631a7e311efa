#pragma once
// The application handle on Qt 6. Its members may be called from any thread; tray, menu and dialog work is
// carried out on the event-loop thread (see GuiThread). The windows live in the web-view process
// (platform/webview/hosted_windows.h): the program itself never loads the web engine.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <QPointer>

#include "platform/app.h"
#include "platform/os/autostart.h"
#include "platform/os/instance.h"
#include "platform/qt/call_queue.h"
#include "platform/qt/gui_thread.h"
#include "platform/webview/hosted_windows.h"

class QObject;

namespace platform::qt {

class QtApp final : public App, public webview::WindowEvents {
 public:
  // On the event-loop thread, after the application object exists. `args`: the program's command line as
  // it was started, which the web-view process gets too.
  QtApp(AppHooks hooks, AppDescription description, std::vector<std::string> args = {});

  const AppDescription& description() const override { return description_; }
  Runtime& runtime() override { return runtime_; }
  std::string framework_name() const override { return "qt"; }
  std::string framework_version() const override;

  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_path() override;

  Result<bool> autostart_enabled() override;
  Status enable_autostart() override;
  Status disable_autostart() override;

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
  [[noreturn]] void panic(const std::string& message) override;

  // --- for the platform's own parts (event-loop thread unless said otherwise)
  GuiThread& gui() { return *gui_; }
  const AppHooks& hooks() const { return hooks_; }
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
  void guarded(const char* what, const std::function<void()>& handler) override;
  // Reports a fatal error through the hooks and ends the event loop with 101.
  void fail_fatally(const std::string& description);

  void run_setup();
  // Hands each later launch `listener` hears to hooks.on_second_instance, as this program's command line
  // would be with the launch's arguments, on a task of the run time. It listens until shut-down.
  void serve_launches(std::unique_ptr<os::InstanceListener> listener);
  void track(QObject* object);  // deleted at shut-down unless gone before
  bool shutting_down() const { return shutting_down_; }
  // After the event loop ended: stops hearing launches, drops queued calls, ends the web-view process, closes
  // dialogs and trays.
  void shut_down();

  // --- the windows' events (webview::WindowEvents), from the web-view process's connection
  void page_call(std::shared_ptr<Window> window, webview::protocol::PageCall call,
                 webview::Respond respond) override;
  // Raises the window-destroyed event and, for the last window, a code-less exit request.
  void window_destroyed(const std::string& label, const std::string& cause) override;

 protected:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> state_erased(std::type_index type) const override;

 private:
  os::AutostartEntry autostart_entry() const;

  AppHooks hooks_;
  AppDescription description_;
  Runtime runtime_;
  std::unique_ptr<GuiThread> gui_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;

  // Made for the first window, so a program that lives in the tray runs none of the web-view code: its
  // pages of the program file then stay out of memory. Null before, and once shutting down.
  webview::HostedWindows* windows(bool make);
  webview::LaunchWebViewProcess launch_;
  std::mutex windows_mutex_;
  std::unique_ptr<webview::HostedWindows> windows_;
  std::atomic<bool> preparing_{false};  // a task is getting a window ready
  CallQueue page_calls_;  // the pages' calls, handed to the program's dispatcher one at a time

  // Event-loop thread only.
  std::vector<QPointer<QObject>> owned_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> exit_requested_{false};

  std::string program_;  // the program as it was started (its first argument)
  // Last: its thread, which uses the members above, stops before they go.
  std::unique_ptr<os::InstanceListener> instance_;
};

}  // namespace platform::qt
