#pragma once
// The icon a window gets when it is created without one of its own: on Windows the program file's
// icon group 32512 at the system's icon size, as an image. Program files elsewhere carry no icon.

#include <optional>

#include "platform/app.h"

namespace platform::os {

inline constexpr int kProgramIconResource = 32512;

// None whenever it can't be had (no such resource, a monochrome icon, a size the system refuses).
std::optional<Image> default_window_icon();

}  // namespace platform::os
