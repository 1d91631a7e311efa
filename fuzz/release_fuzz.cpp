// The release document reader and version parsing on arbitrary input: never a crash, and what is
// accepted holds together (a parsed version equals itself, an accepted package address is https).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/formats/url.h"
#include "platform/update/update_release.h"

namespace updater = platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto release = updater::read_release(input, "linux-x86_64")) {
    if (!updater::parse_version(release->version)) std::abort();
    if (auto url = platform::url::parse(release->url); !url || url->scheme() != "https") std::abort();
  }
  auto version = updater::parse_version(input);
  if (version) {
    if (updater::compare(*version, *version) != std::strong_ordering::equal) std::abort();
    auto lower = *version;
    lower.pre_release.push_back("0");
    if (lower.pre_release.size() == 1 && updater::compare(lower, *version) != std::strong_ordering::less)
      std::abort();
  }
  return 0;
}
