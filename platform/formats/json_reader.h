#pragma once
// Strict streaming JSON reading into typed records. The caller reads each value as the type it expects;
// nothing is built in between. Every failure says what was wrong and where ("... at line L column C").
//
// Where a failure points: a malformed document points at the offending byte; a value of the wrong type
// or range points at the end of that value; a record-level failure (a missing or repeated member, a
// wrong element count) points at the end of the record. Columns count bytes, 1-based.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::json {

inline constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);

// Thrown inside the reader and turned into an error text at the document's edge (Reader::describe).
struct ReadError {
  std::string message;
  std::size_t at =
      kUnplaced;  // byte offset the column counts to; kUnplaced until the enclosing value places it
};

// A JSON number as written: an integer that fits 64 bits stays an integer, anything else is a float.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The shape of a record: its name in messages, its member names in declaration order (also the order
// of its array form) and which members may be absent.
struct Shape {
  std::string_view expecting;  // "struct DaemonFile"
  std::span<const std::string_view> fields;
  std::uint32_t optional = 0;  // bit i set: fields[i] may be absent
};

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}

  // Turns a failure into its text, with line and column when it has a place.
  std::string describe(const ReadError& e) const;

  // Skips white space; answers the next byte, or -1 at the end of the input.
  int peek();
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }
  // Fails unless only white space is left.
  void end();

  // A reader over an already checked value at `offset`, for reading it a second time (a tagged
  // record's members, kept until the tag is known). Its type errors stay unplaced: the enclosing
  // list places them after the record.
  Reader buffered_at(std::size_t offset) const;

  // Typed values; each expects to stand before the value (white space allowed).
  std::uint32_t read_u32();
  double read_f64();
  bool read_bool();
  void read_string(std::string& out);
  // true (and the null consumed) when the value is null: an empty optional member.
  bool read_null();
  // A string equal to one of `names`; answers its index.
  std::size_t read_variant(std::span<const std::string_view> names);
  // An enumeration: a string holding one of `names`, or an object whose single member is named so and
  // holds null.
  std::size_t read_enum(std::span<const std::string_view> names);
  // Checks any well-formed value and moves past it.
  void skip_value();

  // Reads `shape` as an object (members in any order, unknown ones skipped) or as its array form.
  // read_field(index) reads the value of member `index` at the reader.
  template <class ReadField>
  void read_struct(const Shape& shape, ReadField&& read_field);

  // Object and array steps, for records the generic shapes don't cover.
  void enter();  // before eating '{' or '['; counts nesting depth
  void leave() { --depth_; }
  // Next member name (decoded; valid until the next key), or false at '}'.
  bool next_key(bool& first, std::string_view& key);
  void colon();
  // Whether another element follows; false at ']'.
  bool next_element(bool& first);
  void end_map();
  void end_seq();
  // Places an unplaced record-level failure after the record's closing bracket (and a following comma).
  void place_in_map(ReadError& e);
  void place_in_seq(ReadError& e);

  [[noreturn]] void fail_peeked(std::string message) const;
  [[noreturn]] static void fail_unplaced(std::string message);
  // "invalid type: <the value at the reader>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);

 private:
  [[noreturn]] void fail_consumed(std::string message) const;
  [[noreturn]] void fail_value(std::string message) const;
  void expect_ident(const char* rest);
  Number parse_number(bool want_value);
  // After the opening quote: the decoded text (a view into the input or into `scratch`).
  std::string_view parse_str(std::string& scratch);
  void ignore_str();
  // Moves past the bytes of a string up to its closing quote, a backslash or a control character;
  // notes ill-formed UTF-8 instead of stopping at it.
  void skip_plain(bool& bad_utf8);
  void parse_escape(std::string* out);
  std::uint16_t decode_hex_escape();
  std::string unexpected();
  static int field_index(const Shape& shape, std::string_view key);

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool buffered_ = false;
  std::string key_scratch_;
  std::string value_scratch_;
};

// The record-level failure texts, shared with hand-written record readers.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expecting);

template <class ReadField>
void Reader::read_struct(const Shape& shape, ReadField&& read_field) {
  const std::size_t count = shape.fields.size();
  int c = peek();
  if (c == '{') {
    enter();
    eat();
    try {
      std::uint32_t seen = 0;
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        int index = field_index(shape, key);
        if (index < 0) {
          colon();
          skip_value();
          continue;
        }
        if (seen & (1u << index)) fail_unplaced(duplicate_field(key));
        colon();
        read_field(static_cast<std::size_t>(index));
        seen |= 1u << index;
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (!(seen & (1u << i)) && !(shape.optional & (1u << i)))
          fail_unplaced(missing_field(shape.fields[i]));
      }
    } catch (ReadError& e) {
      place_in_map(e);
      throw;
    }
    end_map();
    leave();
  } else if (c == '[') {
    enter();
    eat();
    try {
      bool first = true;
      for (std::size_t i = 0; i < count; ++i) {
        if (!next_element(first)) {
          fail_unplaced(invalid_length(
              i, std::string(shape.expecting) + " with " + std::to_string(count) + " elements"));
        }
        read_field(i);
      }
    } catch (ReadError& e) {
      place_in_seq(e);
      throw;
    }
    end_seq();
    leave();
  } else if (c < 0) {
    fail_peeked("EOF while parsing a value");
  } else {
    invalid_type(shape.expecting);
  }
}

}  // namespace platform::json
