// The wire format to the web-view process: any bytes, whole or cut into chunks chosen by the input, give the
// same messages and the same refusal; every message read is written again and reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/webview/protocol.h"

using namespace platform::webview::protocol;

namespace {

struct Outcome {
  std::vector<Message> messages;
  bool refused = false;
};

Outcome read_all(FrameReader& reader, Outcome out = {}) {
  while (auto next = reader.next()) {
    if (!next->ok()) {
      out.refused = true;
      break;
    }
    out.messages.push_back(**next);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameReader whole;
  whole.feed(stream);
  Outcome expected = read_all(whole);

  FrameReader pieces;
  Outcome got;
  for (std::size_t at = 0; at < stream.size() && !got.refused;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 23;
    pieces.feed(stream.substr(at, length));
    got = read_all(pieces, std::move(got));
    at += length;
  }
  if (got.refused != expected.refused || !(got.messages == expected.messages)) std::abort();

  for (const auto& message : expected.messages) {
    FrameReader again;
    again.feed(encode(message));
    auto back = again.next();
    if (!back || !back->ok() || !(**back == message)) std::abort();
  }
  (void)decode(stream);
  return 0;
}
