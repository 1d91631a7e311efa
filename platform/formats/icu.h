#pragma once
// The few functions of ICU's UTS #46 API that domain to ASCII uses, reached through whichever copy of ICU
// the system has: the one linked in on Linux (formats/linux/), the system's icu.dll on Windows
// (formats/windows/). Declared here in the C API's own terms and values, so url_idna.cpp holds the rules
// once and needs no ICU header.

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform::url::icu {

// UIDNA options.
inline constexpr std::uint32_t kUseStd3Rules = 0x2;
inline constexpr std::uint32_t kCheckBidi = 0x4;
inline constexpr std::uint32_t kCheckContextJ = 0x8;
inline constexpr std::uint32_t kNontransitionalToAscii = 0x10;

// UIDNA_ERROR_* bits of Info::errors.
inline constexpr std::uint32_t kErrorEmptyLabel = 0x1;
inline constexpr std::uint32_t kErrorLabelTooLong = 0x2;
inline constexpr std::uint32_t kErrorDomainNameTooLong = 0x4;
inline constexpr std::uint32_t kErrorLeadingHyphen = 0x8;
inline constexpr std::uint32_t kErrorTrailingHyphen = 0x10;
inline constexpr std::uint32_t kErrorHyphen34 = 0x20;

// UErrorCode: zero is success, above zero a failure.
using ErrorCode = int;
inline constexpr ErrorCode kZeroError = 0;
inline constexpr ErrorCode kBufferOverflow = 15;

// UIDNAInfo, laid out as ICU lays it out; `size` must be set to sizeof(Info) before each call.
struct Info {
  std::int16_t size = sizeof(Info);
  std::int8_t is_transitional_different = 0;
  std::int8_t reserved_b3 = 0;
  std::uint32_t errors = 0;
  std::int32_t reserved_i2 = 0;
  std::int32_t reserved_i3 = 0;
};

struct Processor;  // UIDNA

// uidna_openUTS46, uidna_nameToASCII_UTF8 and uidna_nameToUnicodeUTF8.
struct Functions {
  Processor* (*open_uts46)(std::uint32_t options, ErrorCode* status);
  std::int32_t (*name_to_ascii)(const Processor* idna, const char* name, std::int32_t length, char* dest,
                                std::int32_t capacity, Info* info, ErrorCode* status);
  std::int32_t (*name_to_unicode)(const Processor* idna, const char* name, std::int32_t length, char* dest,
                                  std::int32_t capacity, Info* info, ErrorCode* status);
};

// The system's ICU, found once; when it has none, the reason, which is what a non-ASCII host then fails with.
Result<const Functions*> functions();

}  // namespace platform::url::icu
