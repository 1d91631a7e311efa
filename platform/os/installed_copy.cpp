// The installer's mark is its uninstall.exe beside the program. Linux packages leave no mark of their own
// yet, so the same mark serves there; a system that gets one of its own gets an os/<os>/ variant.

#include "platform/os/installed_copy.h"

#include <system_error>

namespace platform::os {

bool is_installed_copy(const std::filesystem::path& program) {
  if (!program.has_parent_path()) return false;
  std::error_code ec;
  (void)std::filesystem::status(program.parent_path() / "uninstall.exe", ec);
  return !ec;
}

}  // namespace platform::os
