#include "platform/qt/qt_app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/autostart.h"
#include "platform/os/files.h"
#include "platform/os/instance.h"
#include "platform/os/process.h"
#include "platform/qt/monitor.h"
#include "platform/qt/run.h"
#include "platform/qt/tray.h"
#include "platform/webview/page_calls.h"

namespace platform::qt {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalExitCode = 101;

void report_fatal(const AppHooks& hooks, const std::string& description) {
  if (hooks.fatal) {
    hooks.fatal(description);
  } else {
    std::fprintf(stderr, "%s\n", description.c_str());
  }
}

// At once, without unwinding: for faults after which nothing of the program can be trusted to run.
[[noreturn]] void die(const AppHooks& hooks, const std::string& description) {
  report_fatal(hooks, description);
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}

// Qt ends the process (abort) when it can't build its platform integration (no display, no platform
// plugin), after saying why through its message handler. While the application is built, that ends the
// program as a failed build instead: through the fatal-error hook, with what the platform said.
struct BuildMessages {
  const AppHooks* hooks = nullptr;
  std::string product;
  std::string said;  // what the platform integration said so far (not its debug output), a line each
  QtMessageHandler previous = nullptr;
};
BuildMessages* build_messages = nullptr;

void on_build_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  BuildMessages& build = *build_messages;
  std::string text = message.trimmed().toStdString();
  if (type == QtFatalMsg) {
    die(*build.hooks, build.product + " couldn't start: " + build.said + text);
  }
  if (type != QtDebugMsg && context.category && std::strncmp(context.category, "qt.qpa", 6) == 0)
    build.said += text + "\n";
  if (build.previous) build.previous(type, context, message);
}

}  // namespace

QtApp::QtApp(AppHooks hooks, AppDescription description, std::vector<std::string> args)
    : hooks_(std::move(hooks)),
      description_(std::move(description)),
      runtime_(std::make_shared<RealTime>()),
      gui_(std::make_unique<GuiThread>()) {
  if (!args.empty()) {
    program_ = args.front();
    args.erase(args.begin());
  }
  // Started on the event-loop thread, the program's main thread: the web-view process ends with the thread
  // that started it, and this one lives as long as the program.
  launch_ = [this, args]() -> Result<std::unique_ptr<webview::WebViewProcess>> {
    return on_gui_value<std::unique_ptr<webview::WebViewProcess>>(
        [&] { return webview::launch_web_view_process(program_, args); });
  };
}

std::string QtApp::framework_version() const {
  return qVersion();
}

Error QtApp::loop_ended() {
  return err("runtime error: the event loop has ended");
}

Status QtApp::on_gui(const std::function<Status()>& job) {
  std::optional<Status> out;
  if (!gui_->run([&] { out.emplace(job()); })) return loop_ended();
  return std::move(*out);
}

// --- shared state

void QtApp::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  state_.emplace(type, std::move(value));  // registered once: a second value is ignored
}

std::shared_ptr<void> QtApp::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto found = state_.find(type);
  return found == state_.end() ? nullptr : found->second;
}

// --- paths

namespace {

// The program file's path as the system names it, which stays its path when the file is replaced while the
// program runs (as a package manager does): for its folder and for starting it next time.
Result<fs::path> program_path() {
  auto exe = current_executable();
  if (!exe) return err("couldn't find the executable: " + exe.error());
  return exe;
}

}  // namespace

// Its errors name the file and what happened to it.
Result<fs::path> QtApp::executable_path() {
  return running_program_file();
}

Result<fs::path> QtApp::resource_dir() {
  auto exe = program_path();
  if (!exe) return std::move(exe).take_error();
  return exe->parent_path();
}

Result<fs::path> QtApp::app_data_dir() {
  auto base = os::roaming_data_dir();
  if (!base) return std::move(base).take_error();
  return *base / description_.identifier;
}

// --- start with the desktop session

// Querying and removing the entry need no executable; registering it names this one.
os::AutostartEntry QtApp::autostart_entry() const {
  return os::AutostartEntry{description_.identifier, description_.name, {}};
}

Result<bool> QtApp::autostart_enabled() {
  return os::autostart_enabled(autostart_entry());
}

Status QtApp::enable_autostart() {
  auto exe = program_path();
  if (!exe) return std::move(exe).take_error();
  auto entry = autostart_entry();
  entry.executable = *exe;
  return os::enable_autostart(entry);
}

Status QtApp::disable_autostart() {
  return os::disable_autostart(autostart_entry());
}

// --- windows

webview::HostedWindows* QtApp::windows(bool make) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_ && make && !shutting_down_)
    windows_ = std::make_unique<webview::HostedWindows>(launch_, *this);
  return windows_.get();
}

std::shared_ptr<Window> QtApp::get_window(const std::string& label) {
  auto* windows = this->windows(false);
  return windows ? windows->get(label) : nullptr;
}

// Not on the event-loop thread: a first window waits for the web engine to start in its own process, and
// the tray goes on meanwhile.
Result<std::shared_ptr<Window>> QtApp::build_window(const WindowSettings& settings) {
  auto* windows = this->windows(true);
  if (!windows) return loop_ended();
  return windows->build(settings);
}

void QtApp::prepare_window(Theme theme, Duration unused_for) {
  // One at a time: a tray host that says its menu opens over and over starts no crowd of tasks.
  if (shutting_down_ || preparing_.exchange(true)) return;
  // Its start waits for the process's first word, which must not hold up the caller (the tray's menu).
  runtime_.spawn("prepare window", [this, theme, unused_for] {
    // A failure here is met again, and logged, by the build that follows, if one does.
    if (auto* windows = this->windows(true)) (void)windows->prepare(theme, unused_for);
    preparing_ = false;
  });
}

void QtApp::page_call(std::shared_ptr<Window> window, webview::protocol::PageCall call,
                      webview::Respond respond) {
  // One at a time, in the order they came, and off the event-loop thread: a window command waits for the
  // web-view process, which may have stopped answering, and a burst of calls must not hold up the tray.
  page_calls_.post([this, window = std::move(window), call = std::move(call), respond = std::move(respond)] {
    guarded("the command handler",
            [&] { webview::dispatch_page_call(*this, hooks_, window, call, respond); });
  });
}

void QtApp::window_destroyed(const std::string& label, const std::string& cause) {
  if (shutting_down_) return;
  gui_->post([this, event = WindowDestroyed{label, cause}] {
    if (shutting_down_) return;
    if (hooks_.on_window_destroyed)
      guarded("the window-destroyed handler", [&] { hooks_.on_window_destroyed(*this, event); });
    if (auto* windows = this->windows(false); (windows && !windows->empty()) || exit_requested_) return;
    ExitRequest request;  // the last window closed: a request without a code, which may be refused
    if (hooks_.on_run_event) guarded("the run-event handler", [&] { hooks_.on_run_event(*this, request); });
    if (!request.prevented) {
      exit_requested_ = true;
      QCoreApplication::exit(0);
    }
  });
}

Result<std::optional<Monitor>> QtApp::primary_monitor() {
  return on_gui_value<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    if (QScreen* screen = QGuiApplication::primaryScreen())
      return std::optional<Monitor>(monitor_of(*screen));
    return std::optional<Monitor>{};
  });
}

// --- tray

Result<std::shared_ptr<TrayIcon>> QtApp::create_tray_icon(TrayIconSettings settings) {
  return create_qt_tray(*this, std::move(settings));
}

Result<Image> QtApp::decode_png(const std::vector<std::uint8_t>& png) {
  return decode_png_bytes(png);
}

// --- exit

void QtApp::exit(int code) {
  gui_->run([&] {
    ExitRequest request{code};  // a request with a code is never refused
    if (hooks_.on_run_event) guarded("the run-event handler", [&] { hooks_.on_run_event(*this, request); });
    exit_requested_ = true;
    QCoreApplication::exit(code);
  });
}

[[noreturn]] void QtApp::panic(const std::string& message) {
  die(hooks_, message);
}

// --- running

void QtApp::serve_launches(std::unique_ptr<os::InstanceListener> listener) {
  instance_ = std::move(listener);
  instance_->serve([this](os::Launch launch) {
    if (!hooks_.on_second_instance) return;
    std::vector<std::string> args{program_};
    args.insert(args.end(), std::make_move_iterator(launch.args.begin()),
                std::make_move_iterator(launch.args.end()));
    // On a task: the handler may open the window, which waits for its process to start and must not hold up
    // the event loop that the start itself needs.
    runtime_.spawn("second launch",
                   [this, args = std::move(args), cwd = std::move(launch.cwd)] {
                     hooks_.on_second_instance(*this, args, cwd);
                   });
  });
}

void QtApp::track(QObject* object) {
  owned_.erase(
      std::remove_if(owned_.begin(), owned_.end(), [](const QPointer<QObject>& p) { return p.isNull(); }),
      owned_.end());
  owned_.emplace_back(object);
}

void QtApp::guarded(const char* what, const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    std::string description =
        std::string("panic in ") + what + ": " + describe_exception(std::current_exception());
    if (GuiThread::is_current()) return fail_fatally(description);
    // The event loop is ended from its own thread.
    if (!gui_->post([this, description] { fail_fatally(description); })) die(hooks_, description);
  }
}

void QtApp::fail_fatally(const std::string& description) {
  report_fatal(hooks_, description);
  exit_requested_ = true;
  QCoreApplication::exit(kFatalExitCode);
}

void QtApp::run_setup() {
  if (!hooks_.setup) return;
  Status result = err("");
  try {
    result = hooks_.setup(*this);
  } catch (...) {
    result = err(describe_exception(std::current_exception()));
  }
  if (!result) fail_fatally("Failed to setup app: " + result.error());
}

void QtApp::shut_down() {
  shutting_down_ = true;
  instance_.reset();  // no launch is heard from here on
  gui_->close();  // queued calls fail; tasks waiting on them go on
  // Its windows close, and its web view's storage is written, before the program ends.
  if (auto* windows = this->windows(false)) windows->shut_down();
  page_calls_.close();  // a command still waiting for a window has had its answer by now
  for (auto& object : owned_) delete object.data();
  owned_.clear();
}

int run_application(int argc, char** argv, AppHooks hooks, AppDescription description) {
  std::vector<std::string> args(argv, argv + argc);
  std::string cwd;
  {
    std::error_code ec;
    cwd = fs::current_path(ec).native();
  }
  std::string product = description.name;
  os::Launch launch{{args.begin() + (args.empty() ? 0 : 1), args.end()}, cwd};
  auto claim = os::claim_instance(description.identifier, launch);
  if (!claim) {
    report_fatal(hooks, product + " couldn't start: " + claim.error());
    return kFatalExitCode;
  }
  if (claim->forwarded()) return 0;

  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QString::fromStdString(description.identifier));
  // No application display name: Qt would append it to every window title ("{title} — {name}"), and the
  // program's titles are shown exactly as it gives them.
  QGuiApplication::setDesktopFileName(QString::fromStdString(description.identifier));
  if (description.version)
    QCoreApplication::setApplicationVersion(QString::fromStdString(*description.version));
  int qt_argc = argc;
  BuildMessages build;
  build.hooks = &hooks;
  build.product = product;
  build_messages = &build;
  build.previous = qInstallMessageHandler(on_build_message);
  QApplication application(qt_argc, argv);
  qInstallMessageHandler(build.previous);
  build_messages = nullptr;

  // Tasks may still hold the handle when the loop ends, so it lives until the process ends.
  auto* app = new QtApp(std::move(hooks), std::move(description), args);
  // Launches are heard once the setup has run, which the handler needs; until then they wait in line.
  QTimer::singleShot(0, &application, [app, &claim] {
    app->run_setup();
    app->serve_launches(std::move(claim->listener));
  });
  int code = application.exec();
  app->shut_down();
  return code;
}

}  // namespace platform::qt
