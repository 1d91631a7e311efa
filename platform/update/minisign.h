#pragma once
// Minisign public keys and signatures: reading their file texts and verifying a signature with
// libsodium. Only the prehashed form ("ED", a signature of the BLAKE2b-512 digest of the data) is
// accepted. The legacy form ("Ed", a signature of the data itself) is refused: the two letters are
// not covered by any signature, so a genuine "ED" signature relabelled "Ed" would verify the 64-byte
// digest as if it were the data. The global signature over the signature and the trusted comment
// must verify too, since the trusted comment carries facts the caller relies on.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an optional "untrusted comment:" line, then the key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file: the untrusted comment, the signature line, the trusted comment and
// the global signature line.
Result<Signature> parse_signature(std::string_view file_text);

// Standard Base64 with padding; line breaks and blanks around the text are ignored.
Result<std::string> decode_base64(std::string_view text);

// Checks the key id, the signature of `data` and the global signature.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The value of the "version:" field among the tab-separated fields of a trusted comment, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Key ids are shown as minisign shows them: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const KeyId& id);

}  // namespace platform::minisign
