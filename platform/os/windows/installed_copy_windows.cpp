// An installed copy has the installer's uninstall.exe beside it.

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
