// Lexical scanning: strings (escapes, UTF-8 validation) and numbers.

#include <algorithm>

#include <charconv>
#include <limits>
#include "platform/formats/utf8.h"

#include "platform/formats/json_reader.h"

namespace platform::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Encodes a code point as one to four UTF-8 bytes. Example: U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9
// (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for anything that is not a hex digit, which the caller turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that from_chars found out of range is too large (rather than too small): the
// decimal exponent of its first significant digit is not negative.
bool is_overflow(std::string_view text) {
  // Example: "0.00123e-5" has no nonzero integer digit, and two zeros after the point give lead
  // -3. With exp -5 the sum is -8, so it underflowed. "123e400" gives 2 + 400 >= 0, so it
  // overflowed.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long lead = 0;  // decimal exponent of the first significant digit, before the written exponent
  bool found = false;
  std::size_t int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!found && text[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (found) {
    lead = static_cast<long long>(int_digits) - 1;
  } else if (i < text.size() && text[i] == '.') {
    for (++i, lead = -1; i < text.size() && text[i] == '0'; ++i) --lead;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  long long exp = 0;
  if (i < text.size()) {
    ++i;
    bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    // Capping at 1e9 keeps exp * 10 from overflowing long long on a huge written exponent.
    for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  return lead + exp >= 0;
}

}  // namespace

// Called with pos_ on '-' or a digit. With want_value false, it only checks the grammar and
// returns a default Number.
Number Reader::parse_number(bool want_value) {
  const std::size_t start = pos_;
  const bool negative = data_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size_) fail_consumed(kEofValue);
  const char first = data_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // Example: "01" fails here, pointing at the second digit.
    if (pos_ < size_ && is_digit(data_[pos_])) fail_peeked(kInvalidNumber);  // one leading zero only
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ < size_ && is_digit(data_[pos_]); ++pos_) {
      auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      // Once the value no longer fits, later digits are only stepped over; from_chars reparses the
      // whole text.
      if (is_float) continue;
      // Checks significand * 10 + digit > max without overflowing. 18446744073709551615 still
      // fits, but one more digit turns it into a float.
      if (significand > (kMax - digit) / 10) {
        is_float = true;  // too large for 64 bits: read as a float
      } else {
        significand = significand * 10 + digit;
      }
    }
  } else {
    fail_consumed(kInvalidNumber);
  }
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ == size_) fail_peeked(kEofValue);
    // "1." and "1.e5" both fail, since a point needs a digit after it.
    if (!is_digit(data_[pos_])) fail_peeked(kInvalidNumber);
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (pos_ == size_) fail_consumed(kEofValue);
    if (!is_digit(data_[pos_++])) fail_consumed(kInvalidNumber);
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  Number n;
  // With want_value false, skip_value gets a checked number without paying for from_chars.
  if (!want_value) return n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // -0 and integers below the 64-bit range are floats.
    if (significand >= 1 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      // The subtraction wraps in unsigned arithmetic. Converting the result back gives the
      // negative value, including -2^63.
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  // Parses the full text, sign included, from start to pos_.
  auto [end, ec] = std::from_chars(data_ + start, data_ + pos_, n.f);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    std::string_view text(data_ + start, pos_ - start);
    if (is_overflow(text)) fail_consumed("number out of range");
    // An underflow keeps its sign as a zero, for example -1e-400 becomes -0.0.
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

std::uint16_t Reader::decode_hex_escape() {
  if (size_ - pos_ < 4) {
    // Moves to the end so that the EOF failure points at the end of the input.
    pos_ = size_;
    fail_consumed(kEofString);
  }
  pos_ += 4;
  int value = 0;
  for (std::size_t i = pos_ - 4; i < pos_; ++i) {
    int h = hex_value(data_[i]);
    if (h < 0) fail_consumed("invalid escape");
    value = value * 16 + h;
  }
  return static_cast<std::uint16_t>(value);
}

// After the reverse solidus. Decodes into `out`, or only checks when `out` is null (a skipped string,
// where any \u escape is taken as written).
void Reader::parse_escape(std::string* out) {
  if (pos_ == size_) fail_consumed(kEofString);
  char c = data_[pos_++];
  char decoded;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      decoded = c;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      std::uint32_t n = decode_hex_escape();
      // A skipped string is not checked for surrogate pairing.
      if (!out) return;
      if (n >= 0xDC00 && n <= 0xDFFF) fail_consumed("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        if (pos_ == size_) fail_consumed(kEofString);
        if (data_[pos_++] != '\\') fail_consumed("unexpected end of hex escape");
        if (pos_ == size_) fail_consumed(kEofString);
        if (data_[pos_++] != 'u') fail_consumed("unexpected end of hex escape");
        std::uint32_t n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_consumed("lone leading surrogate in hex escape");
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      append_utf8(*out, n);
      return;
    }
    default:
      fail_consumed("invalid escape");
  }
  if (out) *out += decoded;
}

// Stops at a quote, a backslash or a control byte. A zero sequence length marks ill-formed UTF-8:
// one byte is stepped over and scanning continues, so the string's end is still found.
void Reader::skip_plain(bool& bad_utf8) {
  while (pos_ < size_) {
    auto c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++pos_;
    } else if (std::size_t len = utf8::sequence_length(reinterpret_cast<const unsigned char*>(data_ + pos_),
                                                       size_ - pos_)) {
      pos_ += len;
    } else {
      bad_utf8 = true;  // reported once the string is complete
      ++pos_;
    }
  }
}

// Returns a view into the input when the string has no escapes. From the first escape on, each
// plain run and each decoded escape is appended to scratch, and the view is taken over scratch.
std::string_view Reader::parse_str(std::string& scratch) {
  std::size_t start = pos_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    skip_plain(bad_utf8);
    if (pos_ == size_) fail_consumed(kEofString);
    char c = data_[pos_];
    if (c == '"') {
      std::string_view text;
      if (copied) {
        scratch.append(data_ + start, pos_ - start);
        text = scratch;
      } else {
        text = std::string_view(data_ + start, pos_ - start);
      }
      ++pos_;
      // The UTF-8 failure is raised only after the closing quote is consumed, so it points past
      // the string.
      if (bad_utf8) fail_consumed("invalid unicode code point");
      return text;
    }
    if (c == '\\') {
      // scratch is cleared only at the first escape, so an escape-free string leaves its old
      // contents untouched.
      if (!copied) scratch.clear();
      copied = true;
      scratch.append(data_ + start, pos_ - start);
      ++pos_;
      parse_escape(&scratch);
      start = pos_;
      continue;
    }
    ++pos_;
    // pos_ was advanced past the control byte, so the failure points just after it.
    fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Checks a string like parse_str but builds no text: escapes are validated through
// parse_escape(nullptr).
void Reader::ignore_str() {
  bool bad_utf8 = false;
  for (;;) {
    skip_plain(bad_utf8);
    if (pos_ == size_) fail_consumed(kEofString);
    char c = data_[pos_++];
    if (c == '"') {
      if (bad_utf8) fail_consumed("invalid unicode code point");
      return;
    }
    if (c == '\\') {
      parse_escape(nullptr);
      continue;
    }
    fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

}  // namespace platform::json
