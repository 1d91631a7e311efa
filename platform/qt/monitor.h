#pragma once
// A screen as the program sees it; shared by the program and its web-view module.

#include <cmath>

#include <QRect>
#include <QScreen>

#include "platform/app.h"

namespace platform::qt {

// A screen's work area in physical pixels and its scale factor.
inline Monitor monitor_of(const QScreen& screen) {
  double scale = screen.devicePixelRatio();
  QRect work = screen.availableGeometry();  // logical pixels
  Monitor m;
  m.name = screen.name().toStdString();
  m.work_width = static_cast<std::uint32_t>(std::lround(work.width() * scale));
  m.work_height = static_cast<std::uint32_t>(std::lround(work.height() * scale));
  m.scale_factor = scale;
  return m;
}

}  // namespace platform::qt
