#pragma once
// JSON text pieces shared by the readers' messages and the writers.

#include <span>
#include <string>
#include <string_view>

namespace platform::json {

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, the short escapes for
// backspace, form feed, line feed, carriage return and tab, other control characters as \u00XX, every
// other byte as it is.
void append_string(std::string& out, std::string_view text);

// The shortest text that reads back as `value`, as messages show a float: "12.0", "-0.0", "0.001",
// "1e16", "1.5e-7".
std::string format_float(double value);

// `text` in quotation marks for a message, with quotation marks, reverse solidi and control characters
// escaped ("\"a\\nb\"").
std::string quoted_for_message(std::string_view text);

// The accepted names for a message: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace platform::json
