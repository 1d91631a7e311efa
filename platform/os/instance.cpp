// The launch message: "TSL1", the number of arguments, then each argument and the working folder as a
// length and its bytes; numbers are 32-bit little-endian.

#include "platform/os/instance.h"

#include <algorithm>
#include <cstdint>

namespace platform::os {

namespace {

// Encodes and decodes the message a second launch hands to the running program. `encode_launch`
// writes the magic, the argument count, then each argument and the working folder, each after its
// length. `decode_launch` can be called again as bytes arrive: it gives none while the message is
// incomplete, and an error for a wrong start, too many arguments, an over-long message or bytes
// past the end.
constexpr char kMagic[] = "TSL1";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint32_t kMaxArgs = 4096;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  std::string out = kMagic;
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& arg : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

Result<std::optional<Launch>> decode_launch(std::string_view bytes) {
  if (bytes.size() > kMaxMessage) return err("the launch message is too long");
  std::size_t magic = sizeof kMagic - 1;
  // Only the magic bytes that have arrived are compared: for "TS" this passes, and the count read
  // below then gives none.
  if (bytes.substr(0, magic) != std::string_view(kMagic).substr(0, std::min(magic, bytes.size())))
    return err("not a launch message");
  std::size_t at = magic;
  auto u32 = [&](std::uint32_t& v) {
    if (bytes.size() < at + 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return true;
  };
  auto text = [&](std::string& out) {
    std::uint32_t length;
    // Compared as a remainder rather than `at + length`, so a huge length cannot overflow; `at`
    // never exceeds the size here.
    if (!u32(length) || bytes.size() - at < length) return false;
    out.assign(bytes.substr(at, length));
    at += length;
    return true;
  };
  Launch launch;
  std::uint32_t count;
  if (!u32(count)) return std::optional<Launch>{};
  // Checked before the resize, so a forged count cannot make the decoder allocate a vast vector.
  if (count > kMaxArgs) return err("the launch message has too many arguments");
  launch.args.resize(count);
  for (auto& arg : launch.args)
    if (!text(arg)) return std::optional<Launch>{};
  if (!text(launch.cwd)) return std::optional<Launch>{};
  if (at != bytes.size()) return err("the launch message has trailing bytes");
  return std::optional<Launch>(std::move(launch));
}

}  // namespace platform::os
