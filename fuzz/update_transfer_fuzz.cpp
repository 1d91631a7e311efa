// The update-transfer protocol's readers on arbitrary input (what a transfer process, or the program, could
// send): never a crash, and what is accepted crosses again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/update/transfer_protocol.h"

namespace transfer = platform::updater::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto answer = transfer::decode_answer(input)) {
    auto again = transfer::decode_answer(transfer::encode(*answer));
    if (!again || again->kind != answer->kind || again->error != answer->error || again->size != answer->size ||
        again->release.version != answer->release.version || again->release.url != answer->release.url ||
        again->release.signature != answer->release.signature || again->release.notes != answer->release.notes ||
        again->release.pub_date != answer->release.pub_date)
      std::abort();
  }
  if (auto request = transfer::decode_request(input)) {
    auto again = transfer::decode_request(transfer::encode(*request));
    if (!again || again->kind != request->kind || again->endpoints != request->endpoints ||
        again->url != request->url || again->extra_ca_file != request->extra_ca_file ||
        again->limits.download != request->limits.download || again->limits.package_bytes != request->limits.package_bytes)
      std::abort();
  }
  return 0;
}
