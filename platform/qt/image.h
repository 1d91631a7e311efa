#pragma once
// The program's images in Qt's types, for the tray and for the windows.

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "platform/app.h"

namespace platform::qt {

// A deep copy of a checked image.
inline QImage to_qimage(const Image& image) {
  return QImage(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

inline QIcon to_qicon(const Image& image) {
  return QIcon(QPixmap::fromImage(to_qimage(image)));
}

}  // namespace platform::qt
