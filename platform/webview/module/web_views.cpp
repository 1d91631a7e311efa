// The web views of the web-view process, with the one profile their pages share.

#include <unistd.h>

#include <map>

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "platform/webview/module/scheme_handler.h"
#include "platform/webview/module/window.h"
#include "platform/webview/web_views.h"

namespace platform::webview {

namespace {

constexpr char kProfileName[] = "tessel";

// Chromium, inside the web engine, ends the web-view process (exit code 1, a word on standard error only)
// when it starts as root with its sandbox on. Such a window is refused instead, so the program's log says
// why. The engine's sandbox switch: the variable below set to anything, or the flag
// --no-sandbox among the engine's flags or the program's arguments.
Status check_sandbox() {
  if (::getuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return {};
  const QString no_sandbox = QStringLiteral("--no-sandbox");
  if (qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' ')).contains(no_sandbox) ||
      QCoreApplication::arguments().contains(no_sandbox))
    return {};
  return err(
      "runtime error: the web view does not run as root with its sandbox on; set "
      "QTWEBENGINE_DISABLE_SANDBOX=1 to run it without");
}

class WebEngineViews final : public WebViews {
 public:
  explicit WebEngineViews(WebViewHost& host) : host_(host) {}
  ~WebEngineViews() override {
    auto windows = std::move(windows_);
    for (auto& [label, window] : windows) delete window.data();
    delete profile_;  // after every page that used it
  }

  Status build_window(const protocol::WindowSetup& setup) override {
    if (auto allowed = check_sandbox(); !allowed) return allowed;
    if (windows_.count(setup.label))
      return err("runtime error: a window with label `" + setup.label + "` already exists");
    auto built =
        platform::webview::build_window(host_, profile(setup.theme), setup, [this](const std::string& label) {
          windows_.erase(label);
          host_.window_destroyed(label);
        });
    if (!built) return std::move(built).take_error();
    windows_[setup.label] = *built;
    return {};
  }

  Status prepare(Theme theme) override {
    if (auto allowed = check_sandbox(); !allowed) return allowed;
    (void)profile(theme);
    return {};
  }

  Result<nlohmann::json> run(const protocol::WindowOp& op) override {
    auto found = windows_.find(op.label);
    if (found == windows_.end() || !found->second) return err("runtime error: the window no longer exists");
    return run_op(*found->second, op);
  }

 private:
  // Created on first use, which starts the web engine. The engine's colour scheme is fixed when it starts:
  // the first window's theme decides it.
  QWebEngineProfile& profile(Theme theme) {
    if (profile_) return *profile_;
    const auto& description = host_.description();
    if (theme == Theme::Dark) {
      QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + (flags.isEmpty() ? "" : " ") + "--force-dark-mode");
    }
    profile_ = new QWebEngineProfile(QString::fromLatin1(kProfileName));
    auto data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
                QString::fromStdString(description.identifier);
    profile_->setPersistentStoragePath(data + QStringLiteral("/webview"));
    profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                           QLatin1Char('/') + QString::fromStdString(description.identifier) +
                           QStringLiteral("/webview"));
    // Windows only in answer to the user: the engine blocks a script's own.
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    install_local_scheme_handler(*profile_, description);
    return *profile_;
  }

  WebViewHost& host_;
  QWebEngineProfile* profile_ = nullptr;
  std::map<std::string, QPointer<WindowHost>> windows_;
};

}  // namespace

std::unique_ptr<WebViews> create_web_views(WebViewHost& host) {
  register_local_scheme();
  return std::make_unique<WebEngineViews>(host);
}

}  // namespace platform::webview
