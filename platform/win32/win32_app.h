#pragma once
// The application handle on Win32, for Windows without Qt. Its members may be called from any thread; tray
// and menu work is carried out on the event loop's thread (MessageLoop), boxes on the threads that wait
// for them. The windows live in the web-view process (platform/webview/hosted_windows.h), a start of the
// same program file, as on Qt.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/app_base.h"
#include "platform/os/instance.h"
#include "platform/webview/app_windows.h"
#include "platform/win32/dialogs.h"
#include "platform/win32/message_loop.h"

namespace platform::win32 {

class Win32Tray;

class Win32App final : public AppBase {
 public:
  // On the thread that runs the event loop. `args`: the program's command line as it was started.
  Win32App(AppHooks hooks, AppDescription description, std::vector<std::string> args = {});
  ~Win32App() override;  // on the event loop's thread: shut_down()

  std::string framework_name() const override { return "win32"; }
  std::string framework_version() const override;  // the system's version, as it reports it

  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) override;
  void prepare_window(Theme theme, Duration unused_for) override;
  Result<std::optional<Monitor>> primary_monitor() override;

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSettings settings) override;
  Result<Image> decode_png(const std::vector<std::uint8_t>& png) override;

  void show_error_box(const std::string& title, const std::string& message) override;
  void show_error_box_blocking(const std::string& title, const std::string& message) override;
  bool ask(const std::string& title, const std::string& message, const std::string& accept_label,
           const std::string& refuse_label) override;
  // A balloon from the newest tray icon.
  Status notify(const std::string& title, const std::string& body) override;
  Status open_url(const std::string& url) override;
  void exit(int code) override;

  // --- for the layer's own parts (event loop's thread unless said otherwise)
  MessageLoop& loop() { return *loop_; }
  // Any thread: runs `job` on the event loop's thread; "runtime error: ..." once the loop has ended.
  Status on_loop(const std::function<Status()>& job);
  static Error loop_ended();
  // Runs a program handler, on any thread; an exception escaping it is fatal (exit code 101).
  void guarded(const char* what, const std::function<void()>& handler);
  void fail_fatally(const std::string& description) override;

  // The icons, by a number of their own, which their handles hold.
  int add_tray(std::shared_ptr<Win32Tray> tray);
  Win32Tray* tray(int id);
  void remove_tray(int id);

  bool shutting_down() const { return shutting_down_; }
  // After the event loop ended: stops hearing launches, drops queued calls, ends the web-view process,
  // closes boxes and icons.
  void shut_down();

 private:
  std::unique_ptr<MessageLoop> loop_;
  Boxes boxes_;

  // Event loop's thread only.
  std::map<int, std::shared_ptr<Win32Tray>> trays_;  // an open menu holds its icon too
  int next_tray_ = 1;
  std::atomic<bool> shutting_down_{false};

  webview::AppWindows windows_;
};

}  // namespace platform::win32
