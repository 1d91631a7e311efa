// Hosts: the host parser, IPv4 and IPv6 addresses and opaque hosts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/url.h"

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
// Callers check the digit first, so letters here are hex letters only; 'F' and 'f' both give 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}
// These bytes cannot appear in any host, opaque hosts included.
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

// Domains additionally reject every C0 control, '%' and DEL.
bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool contains_forbidden_domain_code_point(std::string_view s) {
  for (char c : s)
    if (is_forbidden_domain_code_point(c)) return true;
  return false;
}


std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is, so "a%2" stays "a%2" while "%41"
    // becomes "A".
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
  // A "0x" prefix selects hex, and a leading 0 on a part longer than one character selects octal.
  // A lone "0" stays decimal and gives 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" is 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    bool ok = radix == 16 ? is_ascii_hex_digit(c) : radix == 10 ? is_ascii_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    // hex_value also reads decimal and octal digits, since those are checked first.
    value = value * radix + static_cast<unsigned>(hex_value(c));
    // Capping at 2^32 + 1 keeps many digits from overflowing, and the value stays above any limit
    // parse_ipv4 allows.
    if (value > (std::uint64_t{1} << 32)) value = (std::uint64_t{1} << 32) + 1;  // saturate
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  // The last label, ignoring one empty label after a final dot.
  if (input.ends_with('.')) {
    // A lone "." has no number.
    if (input.size() == 1) return false;
    input.remove_suffix(1);
  }
  std::string_view last = input.substr(input.rfind('.') == std::string_view::npos ? 0 : input.rfind('.') + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // An all-digit last label counts however large it is, so "a.99999999999" goes to parse_ipv4
    // and fails there instead of being accepted as a domain.
    if (all_digits) return true;
  }
  // Otherwise hex and octal forms such as "0x1F" also count.
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = detail::split_on_dots(input);
  // One trailing empty part from a final dot is dropped, so "1.2.3.4." has four parts. A lone
  // empty part stays and fails as a number.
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
  // The last number fills every byte that remains. With count 2 it must be below 2^24, and
  // "1.65536" becomes 1.1.0.0.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return err(std::string(failure::invalid_ipv4));
  std::uint64_t ipv4 = numbers[count - 1];
  // Each earlier number, already checked to be at most 255, fills one high byte in order.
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

  // A leading ':' is valid only as "::". Here piece_index and compress both become 1.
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
    while (length < 4 && !at_eof() && is_ascii_hex_digit(c())) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++pointer;
      ++length;
    }
    // A dot after hex digits starts an embedded IPv4 tail. Those digits are read again as decimal,
    // and the tail must start by piece 6 so its four bytes fit in the last two pieces.
    if (!at_eof() && c() == '.') {
      if (length == 0) return fail();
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
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return fail();
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return fail();
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        // Each two bytes fill one piece, so 192.168 becomes c0a8.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (!at_eof() && c() == ':') {
      ++pointer;
      // A single ':' at the end fails.
      if (at_eof()) return fail();
    } else if (!at_eof()) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Pieces written after compress move to the end, and the zeros are left between. For "1::2",
  // compress is 2 and piece_index is 3, so the 2 moves from piece 2 to piece 7.
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces are required.
    return fail();
  }

  // IPv6 serializer: the first longest run of two or more zero pieces is compressed.
  std::optional<int> compress_at;
  // best starts at 1, so a single zero piece is never compressed, and the strict > keeps the first
  // of equally long runs.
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
      // At piece 0 both colons are written. Elsewhere the previous piece's ':' supplies the first
      // one, so [1,0,0,0,0,0,0,2] serializes as "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    // Leading zeros are dropped, and shift 0 makes a zero piece print "0".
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
    // Bytes outside 0x20..0x7E become %XX with uppercase hex, each byte of a multibyte UTF-8
    // sequence included. '%' is not forbidden, so it passes through.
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

}  // namespace

namespace detail {

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  // Brackets mean IPv6 whatever is_opaque says; a '[' with no closing ']' fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return err(std::string(failure::invalid_ipv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // The caller never hands over an empty host here.
  std::string domain = percent_decode(input);
  if (is_plain_ascii_domain(domain)) {
    // Domain to ASCII only lower-cases these; most hosts take this way.
    for (char& c : domain) c = ascii_lower(c);
    if (contains_forbidden_domain_code_point(domain))
      return err(std::string(failure::invalid_domain_character));
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
  }
  // Everything else goes through IDNA, and an IDNA failure is returned unchanged.
  auto ascii_domain = domain_to_ascii(domain, /*be_strict=*/false);
  if (!ascii_domain) return ascii_domain;
  if (contains_forbidden_domain_code_point(*ascii_domain))
    return err(std::string(failure::invalid_domain_character));
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

// The parts are views into s, so s must outlive them. "" gives one empty part, and "a." gives "a"
// and "".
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

}  // namespace detail
}  // namespace platform::url
