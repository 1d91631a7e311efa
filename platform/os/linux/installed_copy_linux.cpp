// Linux packages leave no mark of their own beside the program yet: the installer's uninstall.exe beside
// it is the mark here too.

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
