/*
 * Gives no default window icon: Linux program files carry none.
 */
#include "platform/os/window_icon.h"

namespace platform::os {

std::optional<Image> default_window_icon() {
  return std::nullopt;
}

}  // namespace platform::os
