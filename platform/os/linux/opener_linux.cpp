#include "platform/os/opener.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// A new, empty file only we may read (what the opener prints holds the address): in the private runtime
// folder when there is one. None when it can't be made; the opener's output is then not kept.
std::optional<fs::path> output_file() {
  std::error_code ec;
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') dir = runtime;
  if (dir.empty() || !fs::is_directory(dir, ec)) dir = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string name = (dir / "corvane-opener-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return fs::path(name);
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The last line the opener printed (the verdict; earlier lines are its attempts), trimmed and cut to
// its last `limit` bytes.
std::string last_line(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && blank(text.back())) text.pop_back();
  if (auto newline = text.find_last_of('\n'); newline != std::string::npos) text.erase(0, newline + 1);
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  if (text.size() > limit) {
    text.erase(0, text.size() - limit);
    // Not from the middle of a UTF-8 sequence.
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.erase(0, 1);
    text = "…" + text;
  }
  return text;
}

}  // namespace

Status run_opener(SpawnOptions opener, TimeSource& time, const OpenerBounds& bounds) {
  std::optional<fs::path> output = output_file();
  opener.output = output;
  struct Remove {
    std::optional<fs::path> path;
    ~Remove() {
      std::error_code ec;
      if (path) fs::remove(*path, ec);
    }
  } remove{output};

  auto spawned = ChildProcess::spawn(opener);
  if (auto* failure = std::get_if<SpawnError>(&spawned))
    return err("couldn't run " + opener.program + ": " + failure->text);
  auto& child = *std::get<std::unique_ptr<ChildProcess>>(spawned);

  TimePoint deadline = time.now() + bounds.wait;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return {};  // it can't be watched; it was started, which is all we can tell
    if (*status) {
      if ((*status)->success()) return {};
      std::string text = opener.program + " failed (" + (*status)->describe() + ")";
      if (std::string printed = output ? last_line(*output, bounds.output) : ""; !printed.empty())
        text += ": " + printed;
      return err(text);
    }
    if (time.now() >= deadline) return {};  // still busy with what it opened; released, it is reaped later
    time.sleep_until(std::min(deadline, time.now() + bounds.poll));
  }
}

}  // namespace platform
