#include "src/text.h"

#include <cstdint>

namespace tessel {

namespace {

// Decodes the code point at `i`, advancing `i`; the text is valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(decode_at(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(s[first]) & 0xC0) == 0x80) --first;
    std::size_t probe = first;
    if (!is_white_space(decode_at(s, probe))) break;
    end = first;
  }
  return s.substr(start, end - start);
}

}  // namespace tessel
