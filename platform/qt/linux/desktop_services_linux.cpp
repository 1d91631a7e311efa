// Desktop notifications (org.freedesktop.Notifications) and the system's URL opener (xdg-open).

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariantMap>

#include "platform/os/opener.h"
#include "platform/qt/qt_app.h"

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
  const std::string& app_name = description_.name;
  call << QString::fromStdString(app_name) << 0u << QString() << QString::fromStdString(title)
       << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
  QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return err(reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString());
  return {};
}

// The text goes to the desktop's opener as it is, as its one argument: no URL parser in between, which
// would refuse some addresses and rewrite others (case, escapes).
Status QtApp::open_url(const std::string& text) {
  // What the opener would read otherwise: an option, or an address cut short.
  if (text.starts_with('-'))
    return err("not opening " + text + ": it begins with \"-\", which xdg-open would read as an option");
  if (text.find('\0') != std::string::npos) return err("not opening the address: it holds a NUL character");
  // Waits for its verdict (bounded): called from tasks and handlers, never on the event loop.
  SpawnOptions opener;
  opener.program = "xdg-open";
  opener.args = {text};
  return run_opener(std::move(opener), runtime().time());
}

}  // namespace platform::qt
