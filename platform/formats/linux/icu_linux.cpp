// ICU as Linux has it: the library linked in, its functions called as they are.

#include <unicode/uidna.h>

#include <cstddef>

#include "platform/formats/icu.h"

namespace platform::url::icu {
namespace {

// These checks tie the program's own option, error and status constants to ICU's, so values passed
// straight to the uidna functions keep their meaning; any mismatch stops the build.
static_assert(kUseStd3Rules == UIDNA_USE_STD3_RULES && kCheckBidi == UIDNA_CHECK_BIDI &&
              kCheckContextJ == UIDNA_CHECK_CONTEXTJ &&
              kNontransitionalToAscii == UIDNA_NONTRANSITIONAL_TO_ASCII);
static_assert(kErrorEmptyLabel == UIDNA_ERROR_EMPTY_LABEL &&
              kErrorLabelTooLong == UIDNA_ERROR_LABEL_TOO_LONG &&
              kErrorDomainNameTooLong == UIDNA_ERROR_DOMAIN_NAME_TOO_LONG &&
              kErrorLeadingHyphen == UIDNA_ERROR_LEADING_HYPHEN &&
              kErrorTrailingHyphen == UIDNA_ERROR_TRAILING_HYPHEN &&
              kErrorHyphen34 == UIDNA_ERROR_HYPHEN_3_4);
static_assert(kZeroError == U_ZERO_ERROR && kBufferOverflow == U_BUFFER_OVERFLOW_ERROR);
// Only the size of Info and the offset of errors are matched against UIDNAInfo.
static_assert(sizeof(Info) == sizeof(UIDNAInfo) && offsetof(Info, errors) == offsetof(UIDNAInfo, errors));

// A Processor handle is only the UIDNA pointer made by open_uts46, cast back here.
const UIDNA* icu_idna(const Processor* idna) {
  return reinterpret_cast<const UIDNA*>(idna);
}

using IcuConvert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// ICU's own types in and out; what they carry is copied across.
template <IcuConvert convert>
std::int32_t call(const Processor* idna, const char* name, std::int32_t length, char* dest,
                  std::int32_t capacity, Info* info, ErrorCode* status) {
  // ICU requires its info struct to start from UIDNA_INFO_INITIALIZER. The caller's status goes in
  // unchanged, so by ICU convention an earlier failure makes the call do nothing.
  UIDNAInfo icu_info = UIDNA_INFO_INITIALIZER;
  UErrorCode code = static_cast<UErrorCode>(*status);
  std::int32_t written = convert(icu_idna(idna), name, length, dest, capacity, &icu_info, &code);
  info->errors = icu_info.errors;
  info->is_transitional_different = icu_info.isTransitionalDifferent;
  *status = code;
  return written;
}

Processor* open_uts46(std::uint32_t options, ErrorCode* status) {
  UErrorCode code = static_cast<UErrorCode>(*status);
  UIDNA* made = uidna_openUTS46(options, &code);
  *status = code;
  return reinterpret_cast<Processor*>(made);
}

// The table is filled in the member order of Functions: opening, conversion to ASCII, then
// conversion to Unicode.
const Functions kLinked = {open_uts46, call<uidna_nameToASCII_UTF8>, call<uidna_nameToUnicodeUTF8>};

}  // namespace

// ICU is linked in on Linux, so this returns the same table on every call and never returns an
// error.
Result<const Functions*> functions() {
  return &kLinked;
}

}  // namespace platform::url::icu
