#pragma once
// What only the Windows process layer offers: the program kill_tree runs, and a seam for its tests.

#include <filesystem>
#include <optional>

namespace platform::windows {
// The taskkill that kill_tree runs: the system folder's, by full path, unless a test named another.
std::filesystem::path taskkill_program();
}  // namespace platform::windows

namespace platform::testing {
// Makes kill_tree run `program` in place of the system's taskkill, with the same command line; none
// restores the system's. Wine's taskkill does not end trees, so tests run a stand-in that records.
void set_taskkill_program(std::optional<std::filesystem::path> program);
}  // namespace platform::testing
