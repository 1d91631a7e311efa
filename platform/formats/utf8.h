#pragma once
// UTF-8 as the program needs it: validity, and decoding with U+FFFD in place of each ill-formed
// sequence (one per maximal subpart, as the WHATWG decoder does).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Length of the well-formed UTF-8 sequence starting with the non-ASCII byte at s[0] (n bytes
// available), or 0 with `subpart` set to the length of the maximal subpart to replace: the lead byte
// and the continuation bytes that fitted, never the byte that broke the sequence.
inline std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t& subpart) {
  const unsigned char c = s[0];
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= n || s[k] < lo || s[k] > hi) {
      subpart = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  subpart = 1;
  return need == 0 ? 0 : need + 1;
}

// The same, for callers that only need to know whether the sequence is well formed.
inline std::size_t sequence_length(const unsigned char* s, std::size_t n) {
  std::size_t subpart = 0;
  return sequence_length(s, n, subpart);
}

// Appends `in`, replacing each ill-formed sequence with U+FFFD. Runs of valid bytes are copied as they are.
void append_replacing_invalid(std::string& out, std::string_view in);
// `text` with each ill-formed sequence replaced; none when it is well formed already.
std::optional<std::string> replace_invalid(std::string_view text);
bool is_valid(std::string_view text);

}  // namespace platform::utf8
