/*
 * Reads minisign public-key and signature file texts into fixed-size byte arrays and checks
 * signatures with libsodium. parse_public_key and parse_signature split the text with split_lines,
 * Base64-decode the payload lines through decode_base64 and cut the decoded bytes at fixed
 * offsets. verify then takes the resulting PublicKey and Signature together with the data. Each
 * function that calls libsodium first passes ensure_sodium. signed_version and key_id_text turn a
 * trusted comment and key ids into texts for callers and messages.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The function-local static runs sodium_init only on the first call; later calls return the cached
// outcome, so a failed initialisation stays failed for the whole process.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines, dropping a "\r" before each "\n" and one final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Example: "a\r\nb\n" gives "a" and "b", because after the last "\n" start equals the size and
  // the loop stops. "a\n\n" gives "a" and "", so only one final empty line is dropped.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies exactly N bytes, so the view must hold at least N; each caller slices a decoded buffer
  // whose length it has already checked.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return err("libsodium could not be initialised");
  // The buffer is sized for the most bytes the text could decode to, plus slack: 100 characters
  // give room for 78 bytes. The real length comes back in `length`.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // `end` must reach the end of the input, so trailing characters that are neither Base64 nor the
  // ignored blanks make the whole text invalid, not just shorter.
  if (rc != 0 || end != text.data() + text.size()) return err("invalid Base64");
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  std::size_t index = 0;
  // The untrusted comment is optional: the first line that does not start with it is taken as the
  // key line.
  if (index < lines.size() && lines[index].starts_with(kUntrusted)) ++index;
  if (index >= lines.size()) return err("the public key has no key line");
  // Only the line right after the key line is checked, and it must be empty.
  if (index + 1 < lines.size() && !lines[index + 1].empty())
    return err("the public key has text after its key line");
  auto decoded = decode_base64(lines[index]);
  // 42 bytes are the 2-byte algorithm, the 8-byte key id and the 32-byte Ed25519 key, matching the
  // offsets 2 and 10 used below.
  if (!decoded || decoded->size() != 42) return err("the public key's key line is not a minisign key");
  if (decoded->compare(0, 2, "Ed") != 0) return err("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*decoded).substr(2, 8));
  copy_into(key.key, std::string_view(*decoded).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4) return err("the signature has fewer than four lines");
  // Blank lines after the fourth are tolerated; any text there refuses the whole file.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return err("the signature has text after its fourth line");
  }
  if (!lines[0].starts_with(kUntrusted)) return err("the signature's first line is not an untrusted comment");
  auto sig = decode_base64(lines[1]);
  // 74 bytes are the 2-byte algorithm, the 8-byte key id and the 64-byte signature, cut at offsets
  // 2 and 10 below.
  if (!sig || sig->size() != 74) return err("the signature's second line is not a minisign signature");
  if (sig->compare(0, 2, "Ed") == 0)
    return err(
        "the signature is in the legacy form (\"Ed\"); only prehashed signatures (\"ED\") are accepted");
  if (sig->compare(0, 2, "ED") != 0) return err("the signature uses an unknown algorithm");
  Signature out;
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return err("the signature's third line is not a trusted comment");
  // The prefix is stripped here, and verify appends exactly these remaining bytes to the signature
  // to check the global signature.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return err("the signature's fourth line is not a global signature");
  copy_into(out.global_signature, *global);
  return out;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return err("libsodium could not be initialised");
  // The key ids are compared first, so a signature made with another key is reported by both ids
  // rather than as a plain mismatch.
  if (key.key_id != signature.key_id) {
    return err("the signature was made with key " + key_id_text(signature.key_id) +
               ", not with the trusted key " + key_id_text(key.key_id));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Prehashed form: the Ed25519 signature covers the unkeyed BLAKE2b digest of the data at its
  // largest size, 64 bytes, not the data itself.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  const int rc =
      crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  if (rc != 0) return err("the signature does not match the data");
  // The global signature's message is the 64 signature bytes followed by the trusted comment's
  // bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return err("the signature's trusted comment does not match its global signature");
  }
  return {};
}

// Example: "timestamp:1\tfile:x\tversion: 1.2.3 " gives "1.2.3". The first field that starts with
// "version:" wins, and spaces around its value are trimmed.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::size_t start = 0;
  // `<=` lets a trailing empty field after a final tab be examined before the loop ends.
  while (start <= trusted_comment.size()) {
    auto tab = trusted_comment.find('\t', start);
    auto field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with(kField)) {
      field.remove_prefix(kField.size());
      while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
      while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
      return std::string(field);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return std::nullopt;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The array is read from its last byte to its first, so an id whose last byte is 0xAB starts
  // with "AB".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  return out;
}

}  // namespace platform::minisign
