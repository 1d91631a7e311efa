#pragma once
// The desktop session's per-user files (XDG base folders and the autostart entry). No desktop
// framework is needed here, so the logic is testable without a display.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::xdg {

// $XDG_CONFIG_HOME when it is set to an absolute path, else ~/.config.
Result<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is set to an absolute path, else ~/.local/share.
Result<std::filesystem::path> data_home();

// $XDG_CACHE_HOME when it is set to an absolute path, else ~/.cache.
Result<std::filesystem::path> cache_home();

// The autostart folder: config_home()/autostart.
Result<std::filesystem::path> autostart_dir();

// One argument of an Exec line, quoted and escaped so that the Exec value reads back as exactly
// these bytes: always double-quoted, with ", `, $ and \ escaped inside the quotes, and % doubled.
std::string quote_exec_argument(std::string_view argument);

// Escapes a value for a desktop-entry file line (\\, \n, \t, \r, leading blank as \s).
std::string escape_value(std::string_view value);

// The autostart entry that starts `executable` with "--hidden" (through "env" when its path holds a %).
std::string autostart_entry(std::string_view name, const std::filesystem::path& executable);

// The keys of the "[Desktop Entry]" group, values unescaped; none when the text has no such group.
std::optional<std::map<std::string, std::string>> parse_desktop_entry(std::string_view text);

// Start with the desktop session through the entry file `path`.
// Enabled when the file exists and is neither marked Hidden=true nor switched off by GNOME
// (X-GNOME-Autostart-enabled=false); an unreadable file is an error.
Result<bool> autostart_enabled(const std::filesystem::path& path);
// Writes the entry atomically (a temporary file renamed over it), creating the folder.
Status enable_autostart(const std::filesystem::path& path, std::string_view name,
                        const std::filesystem::path& executable);
// Removes the entry; a missing entry is success.
Status disable_autostart(const std::filesystem::path& path);

}  // namespace platform::xdg
