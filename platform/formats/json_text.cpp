/*
 * Builds text for JSON output and for messages: an escaped JSON string literal, the shortest
 * round-trip form of a double, a quoted copy of text with escapes for display, and a backticked
 * list of names. The functions are independent of each other and share only the lowercase hex
 * table. append_string adds to the caller's buffer, while the others return new strings.
 */
#include "platform/formats/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace platform::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes that need no escape are not copied one at a time; start marks the first byte not yet
    // copied, so each escape first appends the whole run before it.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // This copies the run after the last escape, or the whole text when nothing needed escaping.
  out.append(text, start, text.size() - start);
  out += '"';
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits and the exponent of the first one, from the scientific form "d.ddde+XX".
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that parse back to the same
  // double.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int first_exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = first_exp + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;     // exponent of the last digit
  // The value is a whole number with at most 16 digits, so zeros are padded in. For 1200.0,
  // "1.2e+03" gives digits "12", kk 4 and k 2, so the result is "1200.0"; -0.0 gives kk 1 and k 0,
  // so the result is "-0.0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    std::uint32_t control = 0;
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      control = static_cast<unsigned char>(text[++i]);  // U+0080..U+009F (the text is valid UTF-8)
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char hex[8];
    auto r = std::to_chars(hex, hex + sizeof hex, control, 16);
    out += "\\u{";
    out.append(hex, r.ptr);
    out += '}';
  }
  out += '"';
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // An empty list reads as "nothing" in the message.
  if (names.empty()) return "nothing";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace platform::json
