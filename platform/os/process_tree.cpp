/*
 * Refuses a tree root that would end this program or the system: id 0, an id above max_pid, the
 * first process, this program itself, or any listed ancestor. Checks run in that order, and the
 * first that matches gives the error text.
 */
#include "platform/os/process_tree.h"

#include <algorithm>
#include <string>

namespace platform {

Status check_tree_root(std::uint32_t pid, const Lineage& lineage) {
  const auto id = std::to_string(pid);
  if (pid == 0) return err("0 is not a process id");
  if (pid > lineage.max_pid)
    return err(id + " is above the largest process id (" + std::to_string(lineage.max_pid) + ")");
  if (pid == lineage.first) return err("process " + id + " is the system's first process");
  if (pid == lineage.self) return err("process " + id + " is this program");
  if (std::find(lineage.ancestors.begin(), lineage.ancestors.end(), pid) != lineage.ancestors.end())
    return err("process " + id + " is an ancestor of this program");
  return {};
}

}  // namespace platform
