// The minisign public-key and signature readers, Base64 and the trusted-comment fields on arbitrary
// input. A signature that parses is verified against a key that parses from the same input, which
// must fail cleanly unless it was truly signed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/update/minisign.h"

namespace minisign = platform::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)minisign::decode_base64(input);
  (void)minisign::signed_version(input);
  auto key = minisign::parse_public_key(input);
  auto signature = minisign::parse_signature(input);
  if (signature) {
    (void)minisign::signed_version(signature->trusted_comment);
    minisign::PublicKey any_key = key ? *key : minisign::PublicKey{};
    any_key.key_id = signature->key_id;
    (void)minisign::verify(any_key, *signature, {data, size});
  }
  return 0;
}
