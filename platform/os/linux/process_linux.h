#pragma once
// What only the Linux process layer offers: a seam for tests of kill_tree.

#include <cstdint>
#include <functional>

namespace platform::testing {
// Replaces the kill(2) call of kill_tree (none restores it), so that a test sends no real signal to
// anything it did not start.
void set_signal_sender(std::function<int(std::int32_t pid, int signal)> send);
}  // namespace platform::testing
