// Hosts: the host parser, IPv4 and IPv6 addresses, opaque hosts and domain to ASCII (IDNA through libidn2).

#include <idn2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace platform::url {
namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
// Meaningful only for a hex digit, which every caller checks first: '7' gives 7, and both 'b' and
// 'B' give 11.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Opaque hosts are checked against this set alone; domains use the wider set below.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool contains_forbidden_domain_code_point(std::string_view s) {
  for (char c : s)
    if (is_forbidden_domain_code_point(c)) return true;
  return false;
}

// Always yields at least one part and keeps empty ones: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// A '%' not followed by two hex digits is copied as it stands, so "%4G" and a trailing "%4" stay
// unchanged.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// IPv4 number parser: the value, saturated above 2^32 (anything that large fails anyway), or nullopt.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" or "0X" prefix selects hexadecimal and any other leading zero octal, so "010" is 8; a
  // lone "0" stays decimal, and a bare "0x" counts as zero.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    bool ok = radix == 16 ? is_ascii_hex_digit(c) : radix == 10 ? is_ascii_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    value = value * radix + static_cast<unsigned>(hex_value(c));
    // Capping at 2^32 + 1 keeps long inputs from overflowing; that value exceeds every limit
    // parse_ipv4 allows.
    if (value > (std::uint64_t{1} << 32)) value = (std::uint64_t{1} << 32) + 1;  // saturate
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  // The last label, ignoring one empty label after a final dot.
  if (input.ends_with('.')) {
    // A host that is just "." has no last label to test.
    if (input.size() == 1) return false;
    input.remove_suffix(1);
  }
  // Examples: "example.com" gives false; "1.2.3.4." and "foo.0x1f" give true, the latter through
  // the number parser.
  std::string_view last = input.substr(input.rfind('.') == std::string_view::npos ? 0 : input.rfind('.') + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // A label like "09" already returned true above although octal parsing rejects it, so such a
  // host goes to parse_ipv4 and fails there.
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // One trailing empty label is dropped, so "1.2.3.4." is accepted; an empty label elsewhere fails
  // in the number parser.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err(std::string(failure::invalid_ipv4));
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return err(std::string(failure::invalid_ipv4));
    numbers[i] = *n;
  }
  std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return err(std::string(failure::invalid_ipv4));
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return err(std::string(failure::invalid_ipv4));
  std::uint64_t ipv4 = numbers[count - 1];
  // Each earlier number takes one byte from the top: index 0 shifts by 24, index 1 by 16, index 2
  // by 8.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));

  // IPv4 serializer
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

Result<std::string> parse_ipv6(std::string_view input) {
  auto fail = [] { return err(std::string(failure::invalid_ipv6)); };
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto c = [&]() -> char { return pointer < input.size() ? input[pointer] : '\0'; };
  auto at_eof = [&] { return pointer >= input.size(); };

  // A leading colon must start "::"; compress records the piece index where the run of zeros will
  // be inserted.
  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return fail();
    pointer += 2;
    compress = ++piece_index;
  }
  while (!at_eof()) {
    if (piece_index == 8) return fail();
    if (c() == ':') {
      // A second "::" fails.
      if (compress) return fail();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth is left unread and fails at the checks below.
    while (length < 4 && !at_eof() && is_ascii_hex_digit(c())) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++pointer;
      ++length;
    }
    if (!at_eof() && c() == '.') {
      if (length == 0) return fail();
      // Rewinds over the digits just read so the embedded IPv4 part is parsed again as decimal; it
      // fills two pieces, hence index 6 at most.
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (!at_eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4)
            ++pointer;
          else
            return fail();
        }
        if (at_eof() || !is_ascii_digit(c())) return fail();
        while (!at_eof() && is_ascii_digit(c())) {
          unsigned number = static_cast<unsigned>(c() - '0');
          // A number may not have a leading zero: "01" fails while "0" alone is accepted.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return fail();
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return fail();
          ++pointer;
        }
        // Two decimal numbers share one 16-bit piece: "192.168" becomes 0xc0a8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (!at_eof() && c() == ':') {
      ++pointer;
      // A single colon at the very end fails.
      if (at_eof()) return fail();
    } else if (!at_eof()) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after the "::" to the end: for "::1", compress is 1 and piece_index 2, so one
  // swap moves address[1] to address[7].
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }

  // IPv6 serializer: the first longest run of two or more zero pieces is compressed.
  std::optional<int> compress_at;
  // best starts at 1 so a single zero piece is never compressed, and the strict comparison keeps
  // the first of equally long runs: pieces 1,0,0,1,0,0,1,1 give "[1::1:0:0:1:1]".
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress_at = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress_at == i) {
      // At index 0 no colon precedes, so "::" is written; otherwise the previous piece already
      // wrote one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    // Leading zero digits are dropped but the last is always written, so 0x00a0 gives "a0" and 0
    // gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(c)) return err(std::string(failure::invalid_domain_character));
  // UTF-8 percent-encode with the C0 control percent-encode set.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    auto u = static_cast<unsigned char>(c);
    // Encodes the C0 controls the check above let through, DEL and every non-ASCII byte, each as
    // '%' and two upper-case hex digits; '%' itself passes unchanged.
    if (u <= 0x1F || u > 0x7E) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// One label (or a run of text that UTS #46 mapping may still split at dots) through libidn2.
Result<std::string> label_to_ascii(std::string_view label, bool be_strict) {
  // libidn2 takes NUL-terminated text; a NUL is never valid in a host anyway.
  if (label.find('\0') != std::string_view::npos) return err(std::string(failure::invalid_idna));
  std::string input(label);
  // Non-transitional processing always; the STD3 ASCII rules only in strict mode.
  int flags = IDN2_NONTRANSITIONAL | (be_strict ? IDN2_USE_STD3_ASCII_RULES : 0);
  uint8_t* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &output, flags);
  // Frees libidn2's output on every return path, including the failing ones.
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK || output == nullptr) return err(std::string(failure::invalid_idna));
  return std::string(reinterpret_cast<const char*>(output));
}

// Accepts only lower-case letters, digits and '-', so callers lower-case before testing.
bool is_ldh_label(std::string_view label) {
  for (char c : label)
    if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// ASCII without any label starting with "xn--".
bool is_plain_ascii_domain(std::string_view domain) {
  if (!is_ascii(domain)) return false;
  // start <= size also visits the empty label after a final dot; the last step sets start past the
  // end.
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    if (starts_with_xn(domain.substr(start, dot - start))) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // nullopt when the text was already valid; otherwise domain views the repaired copy, which valid
  // keeps alive to the end of the function.
  auto valid = detail::replace_invalid_utf8(domain);
  if (valid) domain = *valid;

  std::string result;
  result.reserve(domain.size());
  auto labels = split_on_dots(domain);
  // Only in non-strict mode does an all-ASCII domain skip the per-label checks.
  bool plain_ascii = !be_strict && is_ascii(domain);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    if (i != 0) result += '.';
    // Labels starting with "xn--" fail both ASCII branches, so they always go to libidn2.
    if (plain_ascii && !starts_with_xn(label)) {
      // For ASCII without A-labels, UTS #46 processing amounts to lower-casing.
      for (char c : label) result += ascii_lower(c);
    } else if (is_ascii(label) && !starts_with_xn(label)) {
      std::size_t start = result.size();
      for (char c : label) result += ascii_lower(c);
      if (be_strict && !is_ldh_label(std::string_view(result).substr(start)))
        return err(std::string(failure::invalid_idna));
    } else if (!label.empty()) {
      // Labels go to libidn2 one at a time so its DNS length limit on the whole name does not apply
      // when be_strict is off.
      auto ascii = label_to_ascii(label, be_strict);
      if (!ascii) return ascii;
      result += *ascii;
    }
  }
  if (be_strict) {
    std::string_view name = result;
    // One final dot is allowed; the rest must be 1 to 253 characters with every label 1 to 63, so
    // "a..b" fails.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return err(std::string(failure::invalid_idna));
    for (std::string_view label : split_on_dots(name))
      if (label.empty() || label.size() > 63) return err(std::string(failure::invalid_idna));
  }
  // Reached, for example, by an empty domain, whose single empty label adds nothing.
  if (result.empty()) return err(std::string(failure::empty_host));
  return result;
}

namespace detail {

// nullopt when every byte sequence is well formed; otherwise a copy with each maximal ill-formed
// prefix replaced by one replacement sequence.
std::optional<std::string> replace_invalid_utf8(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text[0, copied) is already in *out
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // The lead byte sets how many continuation bytes follow and narrows the first one's range:
    // after E0 it must be A0..BF, after ED 80..9F, after F0 90..BF, after F4 80..8F.
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    // Length of the well-formed sequence at i, or of its maximal ill-formed prefix.
    std::size_t length = 1;
    // C0, C1, F5 to FF and stray continuation bytes leave needed at 0 and are replaced one byte at
    // a time.
    bool ok = needed != 0;
    for (std::size_t k = 1; ok && k <= needed; ++k) {
      // A sequence cut off by the end of the text is ill-formed too.
      if (i + k >= text.size()) {
        ok = false;
        break;
      }
      auto cb = static_cast<unsigned char>(text[i + k]);
      if (cb < lower || cb > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      ++length;
    }
    if (ok) {
      i += length;
      continue;
    }
    // Example: for "a" followed by E2 82 at the end, the check fails at the missing third byte
    // with length 2, so both bytes become one replacement.
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\xEF\xBF\xBD");
    i += length;
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or one not closed by "]" fails as an invalid IPv6 address.
    if (input.size() < 2 || input.back() != ']') return err(std::string(failure::invalid_ipv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // The caller never hands over an empty host here.
  std::string domain = percent_decode(input);
  // The fast path lower-cases only, as non-strict domain_to_ascii does for ASCII without "xn--"
  // labels, and skips the UTF-8 repair and libidn2.
  if (is_plain_ascii_domain(domain)) {
    // Domain to ASCII only lower-cases these; most hosts take this way.
    for (char& c : domain) c = ascii_lower(c);
    if (contains_forbidden_domain_code_point(domain))
      return err(std::string(failure::invalid_domain_character));
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
  }
  auto ascii_domain = domain_to_ascii(domain, /*be_strict=*/false);
  if (!ascii_domain) return ascii_domain;
  if (contains_forbidden_domain_code_point(*ascii_domain))
    return err(std::string(failure::invalid_domain_character));
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

}  // namespace detail
}  // namespace platform::url
