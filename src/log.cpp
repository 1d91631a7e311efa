#include "src/log.h"

#include <chrono>
#include <fstream>
#include <string>

namespace tessel {

void append_log_line(const std::filesystem::path& file, std::string_view tag, std::string_view message) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;

  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);

  std::string line = std::to_string(seconds);
  line += " [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';

  // Append mode, so the line lands at the end even while the daemon writes into the same file.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace tessel
