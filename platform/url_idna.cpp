// Domain to ASCII (UTS #46 through libidn2).

#include <idn2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "platform/utf8.h"

namespace platform::url {
namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}
// One label (or a run of text that UTS #46 mapping may still split at dots) through libidn2.
Result<std::string> label_to_ascii(std::string_view label, bool be_strict) {
  // libidn2 takes NUL-terminated text; a NUL is never valid in a host anyway.
  if (label.find('\0') != std::string_view::npos) return err(std::string(failure::invalid_idna));
  std::string input(label);
  int flags = IDN2_NONTRANSITIONAL | (be_strict ? IDN2_USE_STD3_ASCII_RULES : 0);
  uint8_t* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &output, flags);
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK || output == nullptr) return err(std::string(failure::invalid_idna));
  return std::string(reinterpret_cast<const char*>(output));
}

bool is_ldh_label(std::string_view label) {
  for (char c : label)
    if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

}  // namespace

namespace detail {

bool is_plain_ascii_domain(std::string_view domain) {
  if (!is_ascii(domain)) return false;
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    if (starts_with_xn(domain.substr(start, dot - start))) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace detail

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  auto valid = utf8::replace_invalid(domain);
  if (valid) domain = *valid;

  std::string result;
  result.reserve(domain.size());
  auto labels = detail::split_on_dots(domain);
  bool plain_ascii = !be_strict && is_ascii(domain);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    if (i != 0) result += '.';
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
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return err(std::string(failure::invalid_idna));
    for (std::string_view label : detail::split_on_dots(name))
      if (label.empty() || label.size() > 63) return err(std::string(failure::invalid_idna));
  }
  if (result.empty()) return err(std::string(failure::empty_host));
  return result;
}

}  // namespace platform::url
