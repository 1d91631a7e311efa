/*
 * Reads JSON on demand from a text held as data_ and size_, with pos_ as the cursor: callers peek
 * at the next byte, then ask for typed scalars, step through objects with next_key, colon and
 * end_map and through arrays with next_element and end_seq, or discard whole values with
 * skip_value. Errors are thrown as ReadError carrying a byte offset, or kUnplaced for a caller to
 * fill in through place_in_map or place_in_seq, and describe turns that offset into a line and
 * column. Strings are checked for UTF-8 and escapes; parse_str returns a view into the input
 * unless an escape forced a copy into a scratch string, so the view lasts only until that scratch
 * is reused. enter raises depth_ for every container and fails at kMaxDepth, and a reader made by
 * buffered_at keeps that depth but leaves value errors unplaced.
 */
#include "platform/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json_text.h"

namespace platform::json {

namespace {

// The EOF messages name the construct that was still open when the input ran out.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";

// Only the four JSON whitespace bytes are skipped; a form feed or a non-breaking space stops peek
// and becomes an error.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
// Takes an int so that peek's end marker -1 can be passed straight in, and it yields false.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are refused as lead bytes because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte has a narrowed range; for example E0 A0 80 (U+0800) passes, while E0 9F
  // BF is refused because 9F is below A0.
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  // The remaining bytes need only the continuation pattern 10xxxxxx.
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Expects a scalar value up to U+10FFFF; for U+00E9 it writes 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that from_chars found out of range is too large (rather than too small): the
// decimal exponent of its first significant digit is not negative.
bool is_overflow(std::string_view text) {
  // The text comes from parse_number, so any 'e' is followed by at least one digit. Example:
  // 12.5e307 gives lead 1 and exp 307, so 308 is an overflow; 0.001e-400 gives lead -3 and exp
  // -400, so it is an underflow.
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
    // The exponent is capped at one billion, so a long run of exponent digits cannot overflow the
    // long long.
    for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  return lead + exp >= 0;
}

}  // namespace

// The name is placed between backticks exactly as given, with no escaping.
std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}
std::string invalid_length(std::size_t length, std::string_view expecting) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expecting);
}

std::string Reader::describe(const ReadError& e) const {
  if (e.at == kUnplaced) return e.message;
  std::size_t at = std::min(e.at, size_);
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return e.message + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

// The offset is just past the last consumed byte; fail_peeked adds one, so that in both cases the
// offending byte ends at the reported column.
void Reader::fail_consumed(std::string message) const {
  throw ReadError{std::move(message), pos_};
}
void Reader::fail_peeked(std::string message) const {
  throw ReadError{std::move(message), std::min(size_, pos_ + 1)};
}
void Reader::fail_unplaced(std::string message) {
  throw ReadError{std::move(message), kUnplaced};
}
void Reader::fail_value(std::string message) const {
  // On a buffered reader, value errors carry kUnplaced instead of this reader's position.
  throw ReadError{std::move(message), buffered_ ? kUnplaced : pos_};
}

// Skipping whitespace advances pos_ for good, but the returned byte itself stays unconsumed; it is
// returned as 0 to 255, or -1 at the end.
int Reader::peek() {
  while (pos_ < size_ && is_space(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
}

void Reader::end() {
  if (peek() >= 0) fail_peeked("trailing characters");
}

// The new reader starts at offset with the same depth_, so nesting below it still counts toward
// kMaxDepth.
Reader Reader::buffered_at(std::size_t offset) const {
  Reader r(std::string_view(data_, size_));
  r.pos_ = offset;
  r.depth_ = depth_;
  r.buffered_ = true;
  return r;
}

// Callers call this before eating the bracket, so a depth error points at the bracket itself.
void Reader::enter() {
  if (++depth_ >= kMaxDepth) fail_peeked("recursion limit exceeded");
}

// The caller has already eaten the first letter; a mismatch is reported just after the wrong byte,
// and input that ends early, as in "nul", is reported as EOF.
void Reader::expect_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ == size_) fail_consumed(kEofValue);
    if (data_[pos_++] != *rest) fail_consumed("expected ident");
  }
}

// Requires pos_ on '-' or a digit, which every caller checks first through peek. When want_value
// is false the number is only checked against the JSON grammar.
Number Reader::parse_number(bool want_value) {
  const std::size_t start = pos_;
  const bool negative = data_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size_) fail_consumed(kEofValue);
  const char first = data_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A zero may not be followed by another digit, so "01" fails; "0.5" and "0e1" pass.
    if (pos_ < size_ && is_digit(data_[pos_])) fail_peeked(kInvalidNumber);  // one leading zero only
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ < size_ && is_digit(data_[pos_]); ++pos_) {
      auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      if (is_float) continue;
      // At 2^64 = 18446744073709551616, the last digit 6 meets 1844674407370955161 > (kMax-6)/10 =
      // 1844674407370955160, so the number turns into a float. For kMax itself the digit 5 still
      // fits.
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
    // "1." at the end is an EOF, and "1.x" is an invalid number.
    if (pos_ == size_) fail_peeked(kEofValue);
    if (!is_digit(data_[pos_])) fail_peeked(kInvalidNumber);
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    // The exponent needs at least one digit, so "1e" and "1e+" at the end fail.
    if (pos_ == size_) fail_consumed(kEofValue);
    if (!is_digit(data_[pos_++])) fail_consumed(kInvalidNumber);
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  Number n;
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
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  // from_chars re-reads the whole slice, sign included, so digits dropped from significand still
  // count here.
  auto [end, ec] = std::from_chars(data_ + start, data_ + pos_, n.f);
  (void)end;
  // Too large is an error; too small becomes a zero of the number's sign, so 1e-400 reads as 0.0.
  if (ec == std::errc::result_out_of_range) {
    std::string_view text(data_ + start, pos_ - start);
    if (is_overflow(text)) fail_consumed("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// Called just after the 'u'. Short input moves pos_ to the end so that the EOF error points there.
// A bad digit is reported only after all four digits are consumed.
std::uint16_t Reader::decode_hex_escape() {
  if (size_ - pos_ < 4) {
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
      // Skipped strings do not check surrogate pairing.
      if (!out) return;
      // A trailing surrogate that is not preceded by a leading one is refused.
      if (n >= 0xDC00 && n <= 0xDFFF) fail_consumed("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        if (pos_ == size_) fail_consumed(kEofString);
        if (data_[pos_++] != '\\') fail_consumed("unexpected end of hex escape");
        if (pos_ == size_) fail_consumed(kEofString);
        if (data_[pos_++] != 'u') fail_consumed("unexpected end of hex escape");
        std::uint32_t n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_consumed("lone leading surrogate in hex escape");
        // For example, D83D followed by DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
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

// Called after the opening quote has been eaten. Without escapes the result views data_ directly;
// after the first escape, plain runs and decoded escapes are gathered in scratch and the result
// views scratch.
std::string_view Reader::parse_str(std::string& scratch) {
  std::size_t start = pos_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    while (pos_ < size_) {
      auto c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
      } else if (std::size_t len =
                     utf8_sequence(reinterpret_cast<const unsigned char*>(data_ + pos_), size_ - pos_)) {
        pos_ += len;
      } else {
        // Scanning goes on, so the error falls just past the closing quote.
        bad_utf8 = true;  // reported once the string is complete
        ++pos_;
      }
    }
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
      if (bad_utf8) fail_consumed("invalid unicode code point");
      return text;
    }
    if (c == '\\') {
      // scratch is cleared only at the first escape, so later escapes and runs are appended to it.
      if (!copied) scratch.clear();
      copied = true;
      scratch.append(data_ + start, pos_ - start);
      ++pos_;
      parse_escape(&scratch);
      // The next plain run is copied starting from the byte after the escape.
      start = pos_;
      continue;
    }
    // The control byte is consumed first, so the error points at it.
    ++pos_;
    fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Applies the same checks as parse_str but keeps nothing, so skipped strings never touch a scratch
// string.
void Reader::ignore_str() {
  bool bad_utf8 = false;
  for (;;) {
    while (pos_ < size_) {
      auto c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
      } else if (std::size_t len =
                     utf8_sequence(reinterpret_cast<const unsigned char*>(data_ + pos_), size_ - pos_)) {
        pos_ += len;
      } else {
        bad_utf8 = true;
        ++pos_;
      }
    }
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

// Describes the value at the reader for a type error, consuming it when it is a scalar.
std::string Reader::unexpected() {
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      expect_ident("ull");
      return "null";
    case 't':
      eat();
      expect_ident("rue");
      return "boolean `true`";
    case 'f':
      eat();
      expect_ident("alse");
      return "boolean `false`";
    case '"': {
      eat();
      std::string_view text = parse_str(value_scratch_);
      return "string " + quoted_for_message(text);
    }
    case '[':
      return "sequence";
    case '{':
      return "map";
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n = parse_number(true);
    switch (n.kind) {
      case Number::Kind::Unsigned:
        return "integer `" + std::to_string(n.u) + "`";
      case Number::Kind::Signed:
        return "integer `" + std::to_string(n.i) + "`";
      case Number::Kind::Float:
        return "floating point `" + format_float(n.f) + "`";
    }
  }
  fail_peeked(kExpectedValue);
}

// Always throws, for example "invalid type: boolean `true`, expected u32".
void Reader::invalid_type(std::string_view expected) {
  std::string what = unexpected();
  fail_value("invalid type: " + what + ", expected " + std::string(expected));
}

// Only Unsigned values up to 4294967295 are accepted; negative integers are invalid values, while
// "1.0", "-0" and anything of 2^64 or more are floats and therefore invalid types.
std::uint32_t Reader::read_u32() {
  int c = peek();
  if (c < 0) fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) invalid_type("u32");
  Number n = parse_number(true);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > std::numeric_limits<std::uint32_t>::max()) {
        fail_value("invalid value: integer `" + std::to_string(n.u) + "`, expected u32");
      }
      return static_cast<std::uint32_t>(n.u);
    case Number::Kind::Signed:
      fail_value("invalid value: integer `" + std::to_string(n.i) + "`, expected u32");
    case Number::Kind::Float:
      break;
  }
  fail_value("invalid type: floating point `" + format_float(n.f) + "`, expected u32");
}

// Integers are converted to double, which may lose precision above 2^53.
double Reader::read_f64() {
  int c = peek();
  if (c < 0) fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) invalid_type("f64");
  Number n = parse_number(true);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(n.u);
    case Number::Kind::Signed:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      break;
  }
  return n.f;
}

bool Reader::read_bool() {
  int c = peek();
  if (c == 't') {
    eat();
    expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    expect_ident("alse");
    return false;
  }
  if (c < 0) fail_peeked(kEofValue);
  invalid_type("a boolean");
}

// The text is copied because it may view value_scratch_, which later reads overwrite.
void Reader::read_string(std::string& out) {
  int c = peek();
  if (c == '"') {
    eat();
    std::string_view text = parse_str(value_scratch_);
    out.assign(text);
    return;
  }
  if (c < 0) fail_peeked(kEofValue);
  invalid_type("a string");
}

// Consumes nothing unless the next byte is 'n', so the caller can go on to read another type.
bool Reader::read_null() {
  if (peek() != 'n') return false;
  eat();
  expect_ident("ull");
  return true;
}

// Comparison is exact and made after escapes are decoded; if names repeats, the first match wins.
std::size_t Reader::read_variant(std::span<const std::string_view> names) {
  int c = peek();
  if (c < 0) fail_peeked(kEofValue);
  if (c != '"') invalid_type("variant identifier");
  eat();
  std::string_view text = parse_str(value_scratch_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  fail_value("unknown variant `" + std::string(text) + "`, expected " + one_of(names));
}

std::size_t Reader::read_enum(std::span<const std::string_view> names) {
  int c = peek();
  if (c == '"') return read_variant(names);
  if (c != '{') {
    if (c < 0) fail_peeked(kEofValue);
    invalid_type("string or map");
  }
  // The object form: {"name": null}. Count the members first so that any other count is reported as such.
  enter();
  eat();
  const std::size_t open = pos_;
  bool first = true;
  std::string_view key;
  std::size_t members = 0;
  while (next_key(first, key)) {
    colon();
    skip_value();
    ++members;
  }
  if (members != 1) {
    // This eats the closing brace left by next_key, so the error is placed after the map.
    eat();
    fail_value("invalid value: map, expected map with a single key");
  }
  // The second pass re-reads the key, whose syntax the first pass has already checked.
  pos_ = open;
  std::size_t index = read_variant(names);
  colon();
  int v = peek();
  if (v != 'n') invalid_type("unit");
  eat();
  expect_ident("ull");
  // After the single member the first pass saw only the brace, so it is eaten here without another
  // check.
  peek();
  eat();  // the closing brace, seen while counting
  leave();
  return index;
}

void Reader::skip_value() {
  int c = peek();
  switch (c) {
    case -1:
      fail_peeked(kEofValue);
    case 'n':
      eat();
      expect_ident("ull");
      return;
    case 't':
      eat();
      expect_ident("rue");
      return;
    case 'f':
      eat();
      expect_ident("alse");
      return;
    case '"':
      eat();
      ignore_str();
      return;
    case '[': {
      enter();
      eat();
      bool first = true;
      while (next_element(first)) skip_value();
      eat();
      leave();
      return;
    }
    case '{': {
      enter();
      eat();
      bool first = true;
      for (;;) {
        // Repeats next_key's checks but skips keys with ignore_str, leaving key_scratch_
        // untouched.
        int k = peek();
        if (k == '}') break;
        if (first && k < 0) fail_peeked(kEofObject);
        if (!first) {
          if (k != ',') fail_peeked(k < 0 ? kEofObject : "expected `,` or `}`");
          eat();
          k = peek();
        }
        first = false;
        if (k != '"') {
          if (k == '}') fail_peeked("trailing comma");
          fail_peeked(k < 0 ? kEofValue : "key must be a string");
        }
        eat();
        ignore_str();
        colon();
        skip_value();
      }
      eat();
      leave();
      return;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    parse_number(false);
    return;
  }
  fail_peeked(kExpectedValue);
}

// first starts true. On '}' this returns false without consuming it, and end_map eats it. The key
// may view key_scratch_, so it is valid only until the next key.
bool Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return false;
  if (!first) {
    if (c != ',') fail_peeked(c < 0 ? kEofObject : "expected `,` or `}`");
    eat();
    c = peek();
  } else if (c < 0) {
    fail_peeked(kEofObject);
  }
  first = false;
  if (c == '"') {
    eat();
    key = parse_str(key_scratch_);
    return true;
  }
  // "{"a":1,}" reaches this line, while "{," fails as "key must be a string".
  if (c == '}') fail_peeked("trailing comma");
  fail_peeked(c < 0 ? kEofValue : "key must be a string");
}

void Reader::colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return;
  }
  fail_peeked(c < 0 ? kEofObject : "expected `:`");
}

// Returns true with pos_ on the element's first byte, ready for the caller to read it.
bool Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (!first) {
    if (c != ',') fail_peeked(c < 0 ? kEofList : "expected `,` or `]`");
    eat();
    c = peek();
  } else if (c < 0) {
    fail_peeked(kEofList);
  }
  first = false;
  if (c == ']') fail_peeked("trailing comma");
  if (c < 0) fail_peeked(kEofValue);
  return true;
}

void Reader::end_map() {
  int c = peek();
  if (c == '}') {
    eat();
    return;
  }
  // A ',' found here is reported as a trailing comma; any other byte is reported as trailing
  // characters.
  if (c == ',') fail_peeked("trailing comma");
  fail_peeked(c < 0 ? kEofObject : "trailing characters");
}

void Reader::end_seq() {
  int c = peek();
  if (c == ']') {
    eat();
    return;
  }
  // Looks past the comma: "[1,]" gives a trailing comma, and an extra element gives trailing
  // characters.
  if (c == ',') {
    eat();
    fail_peeked(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  fail_peeked(c < 0 ? kEofList : "trailing characters");
}

// Places an unplaced error at the current position, after eating a closing brace if one comes
// next; errors that are already placed, and errors on buffered readers, are left unchanged.
void Reader::place_in_map(ReadError& e) {
  if (e.at != kUnplaced || buffered_) return;
  if (peek() == '}') eat();
  e.at = pos_;
}

// Also steps past a comma and the whitespace after it, so the error lands on the next element.
void Reader::place_in_seq(ReadError& e) {
  if (e.at != kUnplaced || buffered_) return;
  int c = peek();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek();
  }
  e.at = pos_;
}

// A linear search for an exact byte match that returns the first matching index, or -1 when no
// field matches.
int Reader::field_index(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace platform::json
