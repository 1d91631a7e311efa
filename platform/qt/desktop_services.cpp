// Desktop notifications (org.freedesktop.Notifications) and the system's URL opener.

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>
#include <QVariantMap>

#include "platform/qt/application.h"

namespace platform::qt {

namespace {
constexpr int kNotifyTimeoutMs = 10000;
}

Status QtApp::notify(const std::string& title, const std::string& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return err("couldn't reach the session bus: " + bus.lastError().message().toStdString());
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // A product name set in the configuration overrides the built-in one.
  std::string app_name = context_.config.product_name.value_or(context_.product.name);
  // Notify's arguments in order: application name, 0 for no notification to replace, no icon,
  // summary, body, no actions, no hints, and -1 to let the server choose how long it shows.
  call << QString::fromStdString(app_name) << 0u << QString() << QString::fromStdString(title)
       << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
  // Blocks for at most 10 s. A timeout or an absent notification server comes back as an error
  // reply.
  QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return err(reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString());
  return {};
}

Status QtApp::open_url(const std::string& text) {
  // StrictMode refuses malformed text instead of repairing it, and a relative URL has no scheme
  // that a handler could be chosen by.
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return err("invalid url: " + url.errorString().toStdString());
  if (url.isRelative()) return err("invalid url: relative URL without a base");
  // The opener is called through on_gui, and its false return becomes the error.
  return on_gui([&]() -> Status {
    if (!QDesktopServices::openUrl(url))
      return err("the system's default handler (xdg-open) could not be started");
    return {};
  });
}

}  // namespace platform::qt
