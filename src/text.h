#pragma once
// Small text helpers shared by the modules: UTF-8 validity and Unicode white space.

#include <string>
#include <string_view>

namespace tessel {

bool is_valid_utf8(std::string_view text);
// Removes every leading and trailing character with the Unicode White_Space property. The text must
// be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tessel
