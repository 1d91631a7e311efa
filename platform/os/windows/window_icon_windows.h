#pragma once
// Reading an icon resource of a module into an image (for the default window icon, and its tests).

#include <windows.h>

#include <optional>

#include "platform/app.h"

namespace platform::windows {

struct IconSize {
  int width = 32;
  int height = 32;
};

// The icon group `resource` of `module` at `size`; none when it can't be loaded or has no colour image.
std::optional<Image> icon_image(HMODULE module, int resource, IconSize size);

// The system's icon size: its metrics, each 32 when they give 0 or less.
IconSize system_icon_size();

}  // namespace platform::windows
