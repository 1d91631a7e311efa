#pragma once
// What only the Linux single-instance layer offers: a seam for tests of the running program's end.

#include <chrono>
#include <optional>

namespace platform::testing {
// How long the running program waits for a peer's launch message before it gives the peer up (none
// restores the 5 s), so that a test of a silent peer need not wait that long.
void set_instance_peer_timeout(std::optional<std::chrono::milliseconds> timeout);
}  // namespace platform::testing
