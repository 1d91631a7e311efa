/*
 * Loads an icon resource of a module at a given size and copies its colour bitmap out as top-down
 * RGBA bytes. default_window_icon applies this to the running program's own icon at the system's
 * icon size. IconInfo deletes the two bitmaps that GetIconInfo hands over, on every return path.
 */
#include "platform/os/windows/window_icon_windows.h"

#include "platform/os/window_icon.h"

namespace platform::windows {

namespace {

struct IconInfo {
  ICONINFO info{};
  ~IconInfo() {
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
  }
};

}  // namespace

IconSize system_icon_size() {
  int width = ::GetSystemMetrics(SM_CXICON);
  int height = ::GetSystemMetrics(SM_CYICON);
  return {width > 0 ? width : 32, height > 0 ? height : 32};
}

std::optional<Image> icon_image(HMODULE module, int resource, IconSize size) {
  if (!module || size.width <= 0 || size.height <= 0) return std::nullopt;
  auto icon = static_cast<HICON>(
      ::LoadImageW(module, MAKEINTRESOURCEW(resource), IMAGE_ICON, size.width, size.height, LR_DEFAULTCOLOR));
  if (!icon) return std::nullopt;
  IconInfo parts;
  // GetIconInfo gives separate bitmaps, so the icon itself can be destroyed straight away while
  // parts keeps them.
  bool read = ::GetIconInfo(icon, &parts.info);
  ::DestroyIcon(icon);
  if (!read || !parts.info.hbmColor) return std::nullopt;  // a monochrome icon has only its mask

  BITMAP bitmap{};
  if (!::GetObjectW(parts.info.hbmColor, sizeof bitmap, &bitmap) || bitmap.bmWidth <= 0 ||
      bitmap.bmHeight <= 0)
    return std::nullopt;
  Image image;
  image.width = static_cast<std::uint32_t>(bitmap.bmWidth);
  image.height = static_cast<std::uint32_t>(bitmap.bmHeight);
  // Four bytes per pixel, so a 32 by 32 icon takes 4096 bytes.
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = bitmap.bmWidth;
  format.bmiHeader.biHeight = -bitmap.bmHeight;  // top row first
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  // With 32 bits, BI_RGB and a negative height, GetDIBits writes the rows top first as B, G, R, A
  // bytes. Getting fewer rows than the height counts as a failure, and the loop below swaps B and
  // R.
  HDC screen = ::GetDC(nullptr);
  int rows =
      ::GetDIBits(screen, parts.info.hbmColor, 0, image.height, image.rgba.data(), &format, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  if (rows != static_cast<int>(image.height)) return std::nullopt;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);  // BGRA
  return image;
}

}  // namespace platform::windows

namespace platform::os {

std::optional<Image> default_window_icon() {
  return windows::icon_image(::GetModuleHandleW(nullptr), kProgramIconResource, windows::system_icon_size());
}

}  // namespace platform::os
