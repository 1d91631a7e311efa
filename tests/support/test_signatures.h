#pragma once
// Forms of minisign signatures that only an attacker makes: a signature file relabelled with other
// algorithm letters, and the BLAKE2b-512 digest that a prehashed signature signs.

#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/update/minisign.h"

namespace tessel::testing {

// The signature file's text with the two algorithm letters of its signature line replaced.
inline std::string relabelled(const std::string& file_text, const char* letters) {
  auto start = file_text.find('\n') + 1;
  auto end = file_text.find('\n', start);
  auto line = platform::minisign::decode_base64(file_text.substr(start, end - start));
  std::string raw = line.ok() ? *line : std::string("??");
  raw.replace(0, 2, letters);
  std::string encoded(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return file_text.substr(0, start) + encoded + file_text.substr(end);
}

// What a prehashed ("ED") signature signs in place of the data.
inline std::string blake2b_512(std::string_view data) {
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return digest;
}

}  // namespace tessel::testing
