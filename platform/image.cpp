/*
 * Checks an Image before it is drawn: each side from 1 to 4096 and exactly width × height × 4
 * bytes of RGBA, with both sizes in the error text otherwise.
 */
#include "platform/image.h"

#include <cstdint>
#include <string>

namespace platform {

Status check_image(const Image& image) {
  std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      needed != image.rgba.size())
    return err("invalid image: " + std::to_string(image.width) + " x " + std::to_string(image.height) +
               " pixels need " + std::to_string(needed) + " bytes of RGBA, got " +
               std::to_string(image.rgba.size()));
  return {};
}

}  // namespace platform
