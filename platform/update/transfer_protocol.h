#pragma once
// What the program and its update-transfer process say to each other over their socket: one request, one
// answer, then the process ends. Each message is a frame, a length (4 bytes, little-endian) followed by that
// many bytes of JSON; a package answer is followed by the package's bytes, as many as it declares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/update/update_release.h"
#include "platform/update/updater.h"

namespace platform::updater::transfer {

struct Request {
  enum class Kind { kRelease, kPackage };
  Kind kind = Kind::kRelease;
  std::vector<std::string> endpoints;  // kRelease: asked in order
  std::string url;                     // kPackage
  Limits limits;
  // Trusted besides the system's store; only ever set by tests, which trust their own server's.
  std::optional<std::string> extra_ca_file;
};

struct Answer {
  enum class Kind { kNone, kRelease, kPackage, kError };
  Kind kind = Kind::kNone;
  Release release;         // kRelease
  std::uint64_t size = 0;  // kPackage: that many bytes follow the frame
  std::string error;       // kError: the transfer's own text, passed on unchanged
};

// The largest request the process reads.
inline constexpr std::uint32_t kMaxRequest = 1u << 20;
// The largest answer frame the program reads for these limits: a release holds less than its document.
std::uint32_t max_answer(const Limits& limits);

// The frame around `body`.
std::string frame(std::string_view body);

std::string encode(const Request& request);
Result<Request> decode_request(std::string_view json);
std::string encode(const Answer& answer);
// Refuses what no transfer process of ours writes: an unknown kind, a member of the wrong type, a release
// whose version is not a semantic version or whose package address is not https.
Result<Answer> decode_answer(std::string_view json);

}  // namespace platform::updater::transfer
