#pragma once
// The shell's log lines go into the daemon's own log file, one open-append-close per line.

#include <filesystem>
#include <string_view>

namespace tessel {

// Appends "{unix seconds} [{tag}] {message}\n"; creates the folder; failures are swallowed.
void append_log_line(const std::filesystem::path& file, std::string_view tag, std::string_view message);

}  // namespace tessel
