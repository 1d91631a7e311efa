// Positions and failure texts, typed values, records and skipping.

#include "platform/formats/json_reader.h"

#include <algorithm>
#include <limits>

#include "platform/formats/json_text.h"

namespace platform::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kExpectedValue = "expected value";

bool is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

}  // namespace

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
  // Clamped so the scan never reads past the input.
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

void Reader::fail_consumed(std::string message) const {
  throw ReadError{std::move(message), pos_};
}
// Points one past the byte peek() stopped at, so the 1-based column names that byte. At end of
// input it stays at size_.
void Reader::fail_peeked(std::string message) const {
  throw ReadError{std::move(message), std::min(size_, pos_ + 1)};
}
void Reader::fail_unplaced(std::string message) {
  throw ReadError{std::move(message), kUnplaced};
}
// A buffered reader leaves type and range errors unplaced, so the enclosing list places them after
// the record rather than inside the replayed text.
void Reader::fail_value(std::string message) const {
  throw ReadError{std::move(message), buffered_ ? kUnplaced : pos_};
}

// Skipping white space is a side effect: afterwards pos_ stands on the returned byte, so a
// following eat() consumes exactly it.
int Reader::peek() {
  while (pos_ < size_ && is_space(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
}

void Reader::end() {
  if (peek() >= 0) fail_peeked("trailing characters");
}

// Carries depth_ over so the nesting limit still counts from the original depth. The scratch
// strings start empty, so views from this reader do not share storage with the original's.
Reader Reader::buffered_at(std::size_t offset) const {
  Reader r(std::string_view(data_, size_));
  r.pos_ = offset;
  r.depth_ = depth_;
  r.buffered_ = true;
  return r;
}

void Reader::enter() {
  // Increments first. Starting from depth 0, the 128th nested opener fails while it is still
  // unconsumed.
  if (++depth_ >= kMaxDepth) fail_peeked("recursion limit exceeded");
}

void Reader::expect_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ == size_) fail_consumed(kEofValue);
    // pos_ has already moved past the wrong byte, so the failure points just after it.
    if (data_[pos_++] != *rest) fail_consumed("expected ident");
  }
}

// Describes the value at the reader for a type error, consuming it when it is a scalar.
std::string Reader::unexpected() {
  // Scalars are consumed so that fail_value places the type error at the value's end. Containers
  // are left unconsumed.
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
  // Nothing that can start a value is here, so the document is malformed at this byte.
  fail_peeked(kExpectedValue);
}

void Reader::invalid_type(std::string_view expected) {
  std::string what = unexpected();
  fail_value("invalid type: " + what + ", expected " + std::string(expected));
}

std::uint32_t Reader::read_u32() {
  int c = peek();
  if (c < 0) fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) invalid_type("u32");
  Number n = parse_number(true);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Example: 4294967296 parses as Unsigned but exceeds the 32-bit range, giving "invalid
      // value: integer `4294967296`, expected u32".
      if (n.u > std::numeric_limits<std::uint32_t>::max()) {
        fail_value("invalid value: integer `" + std::to_string(n.u) + "`, expected u32");
      }
      return static_cast<std::uint32_t>(n.u);
    case Number::Kind::Signed:
      // Signed is produced only for negative integers, so every Signed value is out of range.
      // fail_value does not return.
      fail_value("invalid value: integer `" + std::to_string(n.i) + "`, expected u32");
    case Number::Kind::Float:
      break;
  }
  // Any Float, including 1e3 (an exponent makes a float), is a type error rather than a range
  // error.
  fail_value("invalid type: floating point `" + format_float(n.f) + "`, expected u32");
}

double Reader::read_f64() {
  int c = peek();
  if (c < 0) fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) invalid_type("f64");
  Number n = parse_number(true);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // The conversion may round integers above 2^53.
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
  // End of input is checked only after the two literals, so an empty input reports EOF rather than
  // a type error.
  if (c < 0) fail_peeked(kEofValue);
  invalid_type("a boolean");
}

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

bool Reader::read_null() {
  // Nothing is consumed when the value is not null, so the caller can go on to read its real type.
  if (peek() != 'n') return false;
  eat();
  expect_ident("ull");
  return true;
}

std::size_t Reader::read_variant(std::span<const std::string_view> names) {
  int c = peek();
  if (c < 0) fail_peeked(kEofValue);
  if (c != '"') invalid_type("variant identifier");
  eat();
  std::string_view text = parse_str(value_scratch_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Compares the decoded text, so an escaped name matches its plain spelling.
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
  // Remembered just after '{' so that the second pass rereads the member from its key.
  const std::size_t open = pos_;
  bool first = true;
  std::string_view key;
  std::size_t members = 0;
  while (next_key(first, key)) {
    colon();
    skip_value();
    ++members;
  }
  // Both {} and a two-member object land here.
  if (members != 1) {
    // Eats the '}' that next_key stopped at, so the failure points past the map.
    eat();
    fail_value("invalid value: map, expected map with a single key");
  }
  pos_ = open;
  std::size_t index = read_variant(names);
  colon();
  int v = peek();
  // Example: {"A": 1} fails with "invalid type: integer `1`, expected unit".
  if (v != 'n') invalid_type("unit");
  eat();
  expect_ident("ull");
  // The first pass proved that exactly one member is followed by '}'. peek() skips white space up
  // to that brace, so it can be eaten without checking.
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
      // Parses members with ignore_str instead of next_key, so skipped keys are checked but never
      // decoded into key_scratch_.
      for (;;) {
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
          // Example: {"a":1,} reaches here after the comma and fails as a trailing comma.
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

// On the first call a '}' ends an empty object. Later calls first demand ',' and then a quoted
// key.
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
    // The view points into the input, or into key_scratch_ when the key has escapes, and the next
    // key may overwrite it.
    key = parse_str(key_scratch_);
    return true;
  }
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

// On true, the element's value is still unread, with pos_ standing at its first byte.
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
  if (c == ',') fail_peeked("trailing comma");
  fail_peeked(c < 0 ? kEofObject : "trailing characters");
}

// Example: reading two fields from [1,2,3] eats the comma and reports "trailing characters" at
// '3'. From [1,2,], the same path reports "trailing comma".
void Reader::end_seq() {
  int c = peek();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    fail_peeked(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  fail_peeked(c < 0 ? kEofList : "trailing characters");
}

// Only unplaced failures in an unbuffered reader get a place here. A buffered reader leaves them
// to its enclosing list.
void Reader::place_in_map(ReadError& e) {
  if (e.at != kUnplaced || buffered_) return;
  // A missing member is found after next_key stopped at '}'. Eating it puts the place just past
  // the record.
  if (peek() == '}') eat();
  e.at = pos_;
}

void Reader::place_in_seq(ReadError& e) {
  if (e.at != kUnplaced || buffered_) return;
  int c = peek();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    // The extra peek() skips white space after the comma, so the place falls on the next element.
    peek();
  }
  e.at = pos_;
}

// Linear search. The index is used as a bit in read_struct's 32-bit masks.
int Reader::field_index(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace platform::json
