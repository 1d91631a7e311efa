// The module's entry point: the web views, with the one profile their pages share.

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "platform/qt/web_views.h"
#include "platform/qt/webview/scheme_handler.h"
#include "platform/qt/webview/window.h"

namespace platform::qt {

namespace {

constexpr char kProfileName[] = "tessel";

// Chromium, inside the web engine, ends the whole process (exit code 1, no word in the program's log) when
// it starts as root with its sandbox on. Such a window is refused instead, so the tray and the daemon go on
// and the log says why. The engine's sandbox switch: the variable below set to anything, or the flag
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
  ~WebEngineViews() override { delete profile_; }  // after every page that used it

  Result<BuiltWindow> build_window(const WindowSettings& settings) override {
    if (auto allowed = check_sandbox(); !allowed) return std::move(allowed).take_error();
    auto built = build_qt_window(host_, profile(settings.theme), settings);
    if (!built) return std::move(built).take_error();
    QWidget* widget = (*built)->host();
    return BuiltWindow{std::move(*built), widget};
  }

 private:
  // Created on first use, which starts the web engine. The engine's colour scheme is fixed when it starts:
  // the first window's theme decides it.
  QWebEngineProfile& profile(Theme theme) {
    if (profile_) return *profile_;
    const auto& context = host_.app().context();
    if (theme == Theme::Dark) {
      QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + (flags.isEmpty() ? "" : " ") + "--force-dark-mode");
    }
    profile_ = new QWebEngineProfile(QString::fromLatin1(kProfileName));
    auto data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
                QString::fromStdString(context.config.identifier);
    profile_->setPersistentStoragePath(data + QStringLiteral("/webview"));
    profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                           QLatin1Char('/') + QString::fromStdString(context.config.identifier) +
                           QStringLiteral("/webview"));
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    install_local_scheme_handler(*profile_, context);
    return *profile_;
  }

  WebViewHost& host_;
  QWebEngineProfile* profile_ = nullptr;
};

}  // namespace

}  // namespace platform::qt

extern "C" Q_DECL_EXPORT platform::qt::WebViews* tessel_create_web_views(platform::qt::WebViewHost& host) {
  platform::qt::register_local_scheme();
  return new platform::qt::WebEngineViews(host);
}
static_assert(std::is_same_v<decltype(&tessel_create_web_views), platform::qt::CreateWebViews>);
