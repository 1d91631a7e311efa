#pragma once
// The program's images in the system's forms: icons for the notification area, bitmaps beside menu entries,
// and PNG files decoded by the system's imaging component (WIC).

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/app.h"

namespace platform::win32 {

// An icon of a checked image at its own size, its transparency taken from the alpha channel. Null when the
// system refuses it. The caller destroys it (DestroyIcon).
HICON icon_of(const Image& image);

// A 32-bit bitmap with premultiplied alpha, as menus draw beside an entry. Null when the system refuses it.
// The caller deletes it (DeleteObject).
HBITMAP menu_bitmap_of(const Image& image);

// On any thread.
Result<Image> decode_png(const std::vector<std::uint8_t>& png);

}  // namespace platform::win32
