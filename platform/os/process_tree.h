#pragma once
// Which process trees may be ended by the id of their root. The rules are the same on every system:
// an id that names no process, one above the largest id the system gives, the system's first
// process, this program or one of its ancestors is refused, so an id read from outside can never
// take this program, its session or the machine down. Each system supplies the facts (its largest
// id, its first process, our id, our ancestors) and its own way of ending processes.

#include <cstdint>
#include <vector>

#include "platform/result.h"

namespace platform {

// Where this program stands among the system's processes.
struct Lineage {
  std::uint32_t self = 0;
  std::vector<std::uint32_t> ancestors;  // parent first, up to the first process
  std::uint32_t max_pid = 0;             // the largest id the system gives a process
  std::uint32_t first = 1;               // the system's first process (init; on Windows, System)
};

// Nothing when the tree whose root is `pid` may be ended; otherwise why not.
Status check_tree_root(std::uint32_t pid, const Lineage& lineage);

}  // namespace platform
