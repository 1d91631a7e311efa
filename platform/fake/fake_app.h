#pragma once
// Recording fake of the application handle for unit tests. Every window, tray, menu, dialog,
// notification, opener and exit call is appended to calls() as one line of text, and answers can be
// set beforehand (a failing operation, a monitor, the autostart state, a dialog answer).

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/fake/manual_time.h"

namespace platform::fake {

class FakeApp;

struct Panicked : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApp& app, WindowSettings settings) : app_(app), settings_(std::move(settings)) {}

  std::string label() const override { return settings_.label; }
  Status load_url(const std::string& url) override;
  Result<std::string> url() override;
  Result<bool> is_maximized() override;
  Result<bool> is_maximizable() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  Status close() override;
  Status center() override;
  Status set_resizable(bool resizable) override;
  Status set_maximizable(bool maximizable) override;
  Status set_min_inner_size(double width, double height) override;
  Status set_inner_size(double width, double height) override;
  Status start_dragging() override;
  bool lost() const override { return lost_with_process; }

  // State as the fake keeps it.
  const WindowSettings& settings() const { return settings_; }
  std::string current_url;
  bool maximized = false;
  bool minimized = false;
  bool lost_with_process = false;
  bool resizable = true;
  bool maximizable = true;
  bool closed = false;
  double width = 0, height = 0, min_width = 0, min_height = 0;

 private:
  Status op(const std::string& call);

  FakeApp& app_;
  WindowSettings settings_;
};

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(FakeApp& app) : app_(app) {}
  Status set_image(const Image& image) override;
  Status set_tooltip(const std::string& tooltip) override;
  Status set_menu(const Menu& menu) override;

  Image image;
  std::string tooltip;
  Menu menu;
  TrayIconSettings settings;

 private:
  FakeApp& app_;
};

class FakeApp final : public App {
 public:
  explicit FakeApp(std::shared_ptr<TimeSource> time = std::make_shared<ManualTime>(),
                   config::AppContext context = {});
  ~FakeApp() override;

  const AppDescription& description() const override { return description_; }
  Runtime& runtime() override { return runtime_; }
  std::string framework_name() const override { return "fake"; }
  std::string framework_version() const override { return "1.0"; }

  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_path() override;

  Result<bool> autostart_enabled() override;
  Status enable_autostart() override;
  Status disable_autostart() override;

  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  // Records "prepare_window {dark|light} {milliseconds}".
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
  // Records "panic {message}" and throws Panicked, which ends the caller as the real program would end.
  [[noreturn]] void panic(const std::string& message) override;

  // --- recording
  std::vector<std::string> calls() const;
  void clear_calls();
  void record(std::string call);
  // Calls whose text starts with `prefix`.
  std::vector<std::string> calls_starting(const std::string& prefix) const;
  std::optional<int> exit_code() const;
  // Waits in real time until exit() was called.
  std::optional<int> wait_for_exit(std::chrono::milliseconds real_timeout = 5000ms) const;

  // --- answers
  // Operations named here fail with the given text; the name is the call's first word, e.g. "set_tooltip".
  void fail(const std::string& operation, std::string error);
  // A failing window operation takes the window with it, as one whose web view's process stopped answering.
  bool failures_lose_window = false;
  void succeed(const std::string& operation);
  std::optional<std::string> failure(const std::string& operation) const;
  // Operations named here throw std::runtime_error with the given text (for now "webview_url" and
  // "notify"), as a platform call that fails in an unforeseen way would.
  void raise(const std::string& operation, std::string what);
  void throw_if_raised(const std::string& operation) const;

  std::optional<std::filesystem::path> resource;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> executable;
  bool autostart = false;
  std::optional<Monitor> primary;
  bool ask_answer = false;
  std::shared_ptr<FakeWindow> window;  // the one window with label "main", when built
  std::shared_ptr<FakeTrayIcon> tray;
  std::function<void()> on_ask;  // called while a dialog "is open"
  std::function<void()> on_open_url;         // called while the opener "runs"
  std::function<void()> on_executable_path;  // called when the program file is asked for (installing)

  // The fake's own event loop stand-in: tests call these to deliver events.
  void destroy_window();

  std::shared_ptr<ManualTime> manual_time() const { return std::dynamic_pointer_cast<ManualTime>(time_); }

 protected:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> state_erased(std::type_index type) const override;

 private:
  std::shared_ptr<TimeSource> time_;
  Runtime runtime_;
  AppDescription description_;
  mutable std::mutex mutex_;
  mutable std::condition_variable exit_cv_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> raised_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::optional<int> exit_code_;
};

}  // namespace platform::fake
