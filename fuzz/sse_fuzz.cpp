// Feeds the input as one chunk and again cut into chunks chosen by the input itself; both must give
// the same events and the same overflow state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "src/sse.h"

using tessel::SseDecoder;
using tessel::SseEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut lengths; the rest is the stream.
  unsigned seed = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  SseDecoder whole;
  const std::vector<SseEvent> expected = whole.feed(stream);

  SseDecoder pieces;
  std::vector<SseEvent> got;
  std::size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 17;
    auto out = pieces.feed(stream.substr(at, length));
    got.insert(got.end(), out.begin(), out.end());
    at += length;
  }
  if (got != expected || pieces.overflowed() != whole.overflowed()) std::abort();
  for (const auto& event : got) {
    // Decoded text holds no carriage return, and the name no line feed.
    if (event.data.find('\r') != std::string::npos ||
        event.event.find_first_of("\r\n") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
