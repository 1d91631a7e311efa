#pragma once
// The tray icon and its menu, one implementation per system (qt/<os>/tray_<os>.cpp). On Linux: a
// StatusNotifierItem of our own on the session bus when the desktop has a tray host there
// (linux/status_notifier.h), else QSystemTrayIcon (XEmbed) until one appears.

#include <memory>
#include <string>

#include <QString>

#include "platform/app.h"
#include "platform/image.h"
#include "platform/qt/image.h"

namespace platform::qt {

class QtApp;

Result<Image> decode_png_bytes(const std::vector<std::uint8_t>& png);

// A tooltip for QSystemTrayIcon that shows exactly `tooltip`: Qt draws a text that looks like HTML as rich
// text.
QString plain_tooltip(const std::string& tooltip);

// Any thread: creates and shows the icon on the event-loop thread. Without a tray host on the
// desktop the icon still exists and appears when a host does.
Result<std::shared_ptr<TrayIcon>> create_qt_tray(QtApp& app, TrayIconSettings settings);

}  // namespace platform::qt
