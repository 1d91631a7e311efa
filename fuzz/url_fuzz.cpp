// Parse, serialize, parse the serialization again: the href must not change. Also exercises the
// getters, the origin and parsing relative to a fixed base.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/formats/url.h"

namespace url = platform::url;

namespace {

void check_round_trip(const url::Url& parsed) {
  std::string href = parsed.href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)parsed.origin().serialize();
  (void)(parsed.origin() == again->origin());
  (void)parsed.host();
  (void)parsed.search();
  (void)parsed.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto parsed = url::parse(input)) check_round_trip(*parsed);
  static const auto base = url::parse("https://user:pass@example.org:8080/a/b/c?q#f");
  if (auto relative = url::parse(input, &*base)) check_round_trip(*relative);
  static const auto file_base = url::parse("file:///C:/dir/file");
  if (auto relative = url::parse(input, &*file_base)) check_round_trip(*relative);
  return 0;
}
