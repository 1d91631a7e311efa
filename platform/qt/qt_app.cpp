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
    : AppBase(std::move(hooks), std::move(description), args),
      gui_(std::make_unique<GuiThread>()),
      windows_(*this, hooks_,
               // Started on the event-loop thread, the program's main thread: the web-view process ends with
               // the thread that started it, and this one lives as long as the program.
               [this]() -> Result<std::unique_ptr<webview::WebViewProcess>> {
                 return on_gui_value<std::unique_ptr<webview::WebViewProcess>>(
                     [&] { return webview::launch_web_view_process(program(), arguments()); });
               },
               {[this](std::function<void()> job) { return gui_->post(std::move(job)); },
                [](int code) { QCoreApplication::exit(code); },
                [this](const char* what, const std::function<void()>& handler) { guarded(what, handler); }}) {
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

// --- windows

std::shared_ptr<Window> QtApp::get_window(const std::string& label) {
  return windows_.get(label);
}

Result<std::shared_ptr<Window>> QtApp::build_window(const WindowSettings& settings) {
  return windows_.build(settings);
}

void QtApp::prepare_window(Theme theme, Duration unused_for) {
  windows_.prepare(theme, unused_for);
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
    windows_.exiting();
    QCoreApplication::exit(code);
  });
}

// --- running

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
  windows_.exiting();
  QCoreApplication::exit(kFatalExitCode);
}

void QtApp::shut_down() {
  shutting_down_ = true;
  stop_launches();
  gui_->close();         // queued calls fail; tasks waiting on them go on
  windows_.shut_down();  // its windows close, and its web view's storage is written, before the program ends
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
