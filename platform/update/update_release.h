#pragma once
// The release document an update feed serves, and the version order that decides whether it is newer.
//
//   {"version": "0.1.7", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::updater {

// A semantic version (2.0.0). Build metadata is kept but takes no part in the order.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

// A version text; a leading "v" is allowed. None when the text is not a semantic version.
std::optional<Version> parse_version(std::string_view text);
// Precedence as semantic versioning defines it.
std::strong_ordering compare(const Version& a, const Version& b);

struct Release {
  std::string version;  // as announced, leading "v" included
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this system, an https address
  std::string signature;  // Base64 text of the package's minisign signature file
};

// Reads a release document and picks the package of `target` ("linux-x86_64"). Members it does not
// read are skipped; one it reads ("version", the target's entry, its "url", ...) given twice is refused.
Result<Release> read_release(std::string_view json, std::string_view target);

// The platform key of the running system.
std::string_view current_target();

}  // namespace platform::updater
