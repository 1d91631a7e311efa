// The XDG autostart entry in ${XDG_CONFIG_HOME:-~/.config}/autostart/{identifier}.desktop.

#include "platform/os/autostart.h"
#include "platform/os/linux/xdg.h"

namespace platform::os {

namespace {
// Each call below first resolves the entry's file. A failure to find the autostart folder is
// passed on unchanged as its error.
Result<std::filesystem::path> entry_file(const AutostartEntry& entry) {
  auto dir = xdg::autostart_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / (entry.identifier + ".desktop");
}
}  // namespace

Result<bool> autostart_enabled(const AutostartEntry& entry) {
  auto file = entry_file(entry);
  if (!file) return std::move(file).take_error();
  return xdg::autostart_enabled(*file);
}

Status enable_autostart(const AutostartEntry& entry) {
  auto file = entry_file(entry);
  if (!file) return std::move(file).take_error();
  // Only enabling writes the entry's contents, so only it uses the name and the executable.
  return xdg::enable_autostart(*file, entry.name, entry.executable);
}

Status disable_autostart(const AutostartEntry& entry) {
  auto file = entry_file(entry);
  if (!file) return std::move(file).take_error();
  return xdg::disable_autostart(*file);
}

}  // namespace platform::os
