// Decodes any bytes as a launch message: never a crash, and a message that decodes encodes back to
// the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = platform::os::decode_launch(bytes);
  if (decoded.ok() && *decoded && platform::os::encode_launch(**decoded) != bytes) std::abort();
  return 0;
}
