// Domain to ASCII: UTS #46 processing of the whole domain through the system's ICU (formats/icu.h),
// configured as the URL Standard asks (CheckHyphens off; CheckBidi, CheckJoiners and nontransitional
// processing on; STD3 rules and DNS lengths only when strict).

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/icu.h"
#include "platform/formats/url.h"

namespace platform::url {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

const icu::Processor* open_processor(const icu::Functions& library, std::uint32_t options) {
  icu::ErrorCode status = icu::kZeroError;
  icu::Processor* made = library.open_uts46(
      icu::kNontransitionalToAscii | icu::kCheckBidi | icu::kCheckContextJ | options, &status);
  return status <= icu::kZeroError ? made : nullptr;
}

// Immutable once made, so one instance of each serves every thread.
const icu::Processor* processor(const icu::Functions& library, bool be_strict) {
  static const icu::Processor* const lenient = open_processor(library, 0);
  static const icu::Processor* const strict = open_processor(library, icu::kUseStd3Rules);
  return be_strict ? strict : lenient;
}

// ICU reports every check it knows; these are the ones the URL Standard switches off.
constexpr std::uint32_t kHyphenErrors =
    icu::kErrorLeadingHyphen | icu::kErrorTrailingHyphen | icu::kErrorHyphen34;
constexpr std::uint32_t kDnsLengthErrors =
    icu::kErrorEmptyLabel | icu::kErrorLabelTooLong | icu::kErrorDomainNameTooLong;

// U+1E9E (capital sharp s) maps to U+00DF in current UTS #46 tables; ICU's older tables still map it
// to "ss", which would send the name to a different host.
std::string with_current_mappings(std::string_view domain) {
  static constexpr std::string_view kCapitalSharpS = "\xE1\xBA\x9E";
  std::string text(domain);
  for (std::size_t at = text.find(kCapitalSharpS); at != std::string::npos;
       at = text.find(kCapitalSharpS, at))
    text.replace(at, kCapitalSharpS.size(), "\xC3\x9F");
  return text;
}

using Convert = decltype(icu::Functions::name_to_ascii);

// One of ICU's name conversions, sized to its output; none when ICU itself fails.
std::optional<std::string> convert(Convert function, const icu::Processor* idna, std::string_view name,
                                   icu::Info& info) {
  std::string out(name.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    info = icu::Info{};
    icu::ErrorCode status = icu::kZeroError;
    int32_t length = function(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                              static_cast<int32_t>(out.size()), &info, &status);
    if (status <= icu::kZeroError && length >= 0) {
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
    if (status != icu::kBufferOverflow || length < 0) break;
    out.assign(static_cast<std::size_t>(length), '\0');
  }
  return std::nullopt;
}

// Without CheckHyphens a label may still not begin with "xn--" once decoded. ICU counts that among its
// hyphen errors, which are ignored here, so the labels are decoded and looked at.
bool has_decoded_xn_label(const icu::Functions& library, const icu::Processor* idna, std::string_view ascii) {
  icu::Info info;
  auto unicode = convert(library.name_to_unicode, idna, ascii, info);
  if (!unicode) return true;
  for (std::string_view label : detail::split_on_dots(*unicode))
    if (starts_with_xn(label)) return true;
  return false;
}

}  // namespace

namespace detail {

bool is_plain_ascii_domain(std::string_view domain) {
  if (!is_ascii(domain)) return false;
  for (std::string_view label : split_on_dots(domain))
    if (starts_with_xn(label)) return false;
  return true;
}

}  // namespace detail

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  auto library = icu::functions();
  if (!library) return std::move(library).take_error();
  const icu::Processor* idna = processor(**library, be_strict);
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return err(std::string(failure::invalid_idna));
  const std::string input = with_current_mappings(domain);
  icu::Info info;
  auto ascii = convert((*library)->name_to_ascii, idna, input, info);
  if (!ascii) return err(std::string(failure::invalid_idna));
  std::string& result = *ascii;

  std::uint32_t ignored = kHyphenErrors | (be_strict ? 0 : kDnsLengthErrors);
  if ((info.errors & ~ignored) != 0) return err(std::string(failure::invalid_idna));
  if ((info.errors & icu::kErrorHyphen34) != 0 && has_decoded_xn_label(**library, idna, result))
    return err(std::string(failure::invalid_idna));
  if (result.empty()) return err(std::string(failure::empty_host));
  return result;
}

}  // namespace platform::url
