#pragma once
// Files, folders and environment values as this system names them. Paths reach the program's logic
// as std::filesystem::path and its texts are UTF-8; on Windows the system's own names are UTF-16, so
// every crossing between the two goes through here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::os {

// An environment variable read as the system holds it (on Windows, its UTF-16 value); none when it
// is not set. An empty value is a value.
std::optional<std::filesystem::path> env_path(const char* name);

// A path's text in UTF-8. On Windows, characters that are not valid Unicode become U+FFFD; elsewhere
// the path's bytes are its text.
std::string path_text(const std::filesystem::path& path);

// The path a UTF-8 text names.
inline std::filesystem::path text_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The whole file, read only when it holds at most `limit` bytes; a folder, a failed read or a longer
// file is an error with the system's own text, never a shorter text.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// The user's local application-data folder: on Windows the known folder (LocalAppData), elsewhere
// $XDG_DATA_HOME or ~/.local/share. None when the system names none.
std::optional<std::filesystem::path> local_data_dir();

// The user's roaming application-data folder: on Windows the known folder (RoamingAppData),
// elsewhere $XDG_CONFIG_HOME or ~/.config.
Result<std::filesystem::path> roaming_data_dir();

}  // namespace platform::os
