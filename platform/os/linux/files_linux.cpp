/*
 * Linux side of the file helpers. Paths here are byte strings, so environment values and path
 * texts pass through unconverted. The data folders come from the XDG helpers.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/os/error_text.h"
#include "platform/os/files.h"
#include "platform/os/linux/xdg.h"

namespace platform::os {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(value);
}

std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
  if (!file) return err(errno_text(errno));
  std::string text;
  char buffer[4096];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (std::ferror(file.get())) return err(errno_text(errno));
    text.append(buffer, n);
    // Checked after each append, so a file of exactly `limit` bytes passes. For example, with a
    // limit of 10, a 10-byte file gives n=10, the size is not over 10, and the loop ends.
    if (text.size() > limit) return err("the file is longer than " + std::to_string(limit) + " bytes");
    // The stream error was checked above, so a short read here means end of file.
    if (n < sizeof buffer) break;
  }
  return text;
}

std::optional<std::filesystem::path> local_data_dir() {
  auto data = xdg::data_home();
  if (!data) return std::nullopt;
  return *data;
}

Result<std::filesystem::path> roaming_data_dir() {
  return xdg::config_home();
}

}  // namespace platform::os
