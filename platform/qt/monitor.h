#pragma once
// A screen as the program sees it, and logical sizes as Qt can give them to a window; shared by the program
// and its web-view module.

#include <algorithm>
#include <cmath>

#include <qpa/qplatformscreen.h>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSize>

#include "platform/app.h"

namespace platform::qt {

// Logical pixels kept free on each axis of a screen whose work area is not known: Wayland tells clients
// nothing of panels and docks, and compositors place new windows below or beside theirs.
inline constexpr int kUnknownPanelRoom = 64;

// The work area in the window system's pixels: as given when it is known, else the whole screen less room
// for panels (scaled to those pixels by `scale`), never below nothing.
inline QSize work_area(QSize given, bool known, double scale) {
  if (known) return given;
  int room = static_cast<int>(std::lround(kUnknownPanelRoom * scale));
  return QSize(std::max(0, given.width() - room), std::max(0, given.height() - room));
}

// A screen's work area in physical pixels and its scale factor. The work area comes from the window system
// as it is: QScreen's own is in whole logical pixels, rounded, and scaled back it can be a pixel larger than
// the screen (1366 physical pixels at 1.5 are 911 logical ones, which make 1367). The window system's
// pixels are physical ones but where it scales by itself (Wayland's integer buffer scale). On Wayland the
// work area is the whole output, panels included.
inline Monitor monitor_of(const QScreen& screen) {
  const QPlatformScreen& native = *screen.handle();
  bool known = !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
  QSize work = work_area(native.availableGeometry().size() * native.devicePixelRatio(), known,
                         screen.devicePixelRatio());
  Monitor m;
  m.name = screen.name().toStdString();
  m.work_width = static_cast<std::uint32_t>(std::max(0, work.width()));
  m.work_height = static_cast<std::uint32_t>(std::max(0, work.height()));
  m.scale_factor = screen.devicePixelRatio();
  return m;
}

// Qt sizes a window in whole logical pixels and gives the window system n × scale rounded to the nearest
// pixel. Of a size of `logical` logical pixels this is the most whole logical pixels whose size in the window
// system's pixels is no larger than the size asked for, in whole pixels: at scale 1 the size rounded; at 1.5,
// 910.67 (1366 pixels) gives 910 (1365), where 911 would give 1367.
inline int whole_logical_pixels(double logical, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  double asked = std::round(logical * scale);
  double n = std::floor((asked + 0.5) / scale);
  while (n > 0 && std::round(n * scale) > asked) n -= 1;
  return static_cast<int>(n);
}

// A size in logical pixels (one that Qt takes, see check_size) as whole logical pixels on `screen`.
inline QSize whole_logical_size(double width, double height, const QScreen* screen) {
  // Qt's own factor between its logical pixels and the window system's.
  double scale = screen ? screen->devicePixelRatio() / screen->handle()->devicePixelRatio() : 1;
  return QSize(whole_logical_pixels(width, scale), whole_logical_pixels(height, scale));
}

}  // namespace platform::qt
