#pragma once
// Checks of the program's images before a desktop layer draws them.

#include "platform/app.h"

namespace platform {

// Checks that the pixel buffer holds width × height RGBA pixels, each side at most 4096.
Status check_image(const Image& image);

}  // namespace platform
