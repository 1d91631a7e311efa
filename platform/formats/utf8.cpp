/*
 * Validates UTF-8 and rewrites ill-formed text with U+FFFD. is_valid and append_replacing_invalid
 * make the same walk: skip_ascii jumps over ASCII runs in SSE2 blocks or 8-byte words, then the
 * header's sequence_length checks one non-ASCII sequence and the walk moves past it. The replacing
 * walk copies valid runs in bulk and swaps each maximal subpart for U+FFFD. replace_invalid calls
 * is_valid first, so well-formed text is not copied.
 */
#include "platform/formats/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::utf8 {

namespace {

// Offset of the first byte at or after `i` that is not ASCII, or n.
inline std::size_t skip_ascii(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    // The OR has a top bit set if any of the 32 bytes does; breaking leaves i at that block for
    // the 16-byte loop to pin down.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
#endif
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

void append_replacing_invalid(std::string& out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  std::size_t subpart = 0;
  while ((i = skip_ascii(s, i, n)) < n) {
    if (const std::size_t length = sequence_length(s + i, n - i, subpart)) {
      i += length;
      continue;
    }
    out.append(reinterpret_cast<const char*>(s + run), i - run);
    out.append("\xEF\xBF\xBD");
    // Skips the subpart only: for E2 82 41, E2 82 becomes one U+FFFD and 41 is read again as
    // ASCII.
    i += subpart;
    run = i;
  }
  out.append(reinterpret_cast<const char*>(s + run), n - run);
}

std::optional<std::string> replace_invalid(std::string_view text) {
  if (is_valid(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 8);
  append_replacing_invalid(out, text);
  return out;
}

bool is_valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while ((i = skip_ascii(s, i, n)) < n) {
    const std::size_t length = sequence_length(s + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace platform::utf8
