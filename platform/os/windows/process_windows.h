#pragma once
// What only the Windows process layer offers: the program kill_tree runs, and kill_tree with that
// program given.

#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace platform::windows {
// The taskkill that kill_tree runs: the system folder's, by full path.
std::filesystem::path taskkill_program();
}  // namespace platform::windows

namespace platform {
// kill_tree (platform/os/process.h), running `taskkill` in place of the system's with the same command
// line. Wine's taskkill does not end trees, so tests run a stand-in that records.
Status kill_tree(std::uint32_t pid, const std::filesystem::path& taskkill);
}  // namespace platform
