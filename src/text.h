#pragma once
// Unicode white space, as the environment and the daemon's files are trimmed of it.

#include <string>
#include <string_view>

namespace tessel {

// Removes every leading and trailing character with the Unicode White_Space property. The text must
// be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tessel
