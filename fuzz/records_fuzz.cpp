// Feeds arbitrary bytes to the record readers. Besides memory errors (ASan/UBSan), it checks that every
// failure says where it happened.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/records.h"

using namespace tessel;

namespace {

template <class T>
void check(const platform::Result<T>& r) {
  if (!r && r.error().find(" at line ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(read_state_snapshot(input));
  check(read_daemon_file(input));
  check(read_health(input));
  return 0;
}
