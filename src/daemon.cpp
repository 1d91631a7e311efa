#include "src/daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/process.h"
#include "platform/utf8.h"
#include "platform/xdg.h"
#include "src/api.h"
#include "src/shell.h"
#include "src/text.h"

namespace tessel {

namespace {
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string errno_text() {
  return os_error_text(std::error_code(errno, std::generic_category()));
}

// The daemon's small files are read whole, and only whole: a folder, a read that fails part way or
// a file far longer than any the daemon writes is an error, never a shorter (or endless) text.
constexpr std::size_t kMaxDaemonFile = 64 * 1024;

platform::Result<std::string> read_daemon_text(const std::filesystem::path& path) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
  if (!file) return platform::err(errno_text());
  std::string text;
  char buffer[4096];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (std::ferror(file.get())) return platform::err(errno_text());
    text.append(buffer, n);
    if (text.size() > kMaxDaemonFile)
      return platform::err("the file is longer than " + std::to_string(kMaxDaemonFile) + " bytes");
    if (n < sizeof buffer) break;
  }
  return text;
}
}  // namespace

std::filesystem::path daemon_home() {
  if (auto home = env("CORVANE_TESSEL_HOME")) return *home;
  std::filesystem::path base;
  if (auto local = env("LOCALAPPDATA")) {
    base = *local;
  } else if (auto profile = env("USERPROFILE")) {
    base = std::filesystem::path(*profile) / "AppData" / "Local";
  } else if (auto data = platform::xdg::data_home()) {
    base = *data;  // the desktop's own local data folder stands in for the Windows default
  }
  return base / "Corvane" / "Ostrel";
}

namespace daemon {

std::filesystem::path absolute_home(const std::filesystem::path& home) {
  if (home.is_absolute()) return home;
  std::error_code ec;
  auto working = std::filesystem::current_path(ec);
  if (ec) return home;
  return home.empty() ? working : working / home;
}

std::filesystem::path plain_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  constexpr std::string_view verbatim = R"(\\?\)";
  constexpr std::string_view unc = R"(UNC\)";
  if (text.size() >= verbatim.size() && std::string_view(text).substr(0, 4) == verbatim &&
      std::string_view(text).substr(4, 4) != unc) {
    return text.substr(4);
  }
  return path;
}

platform::Result<std::string> read_token(const std::filesystem::path& home) {
  auto content = read_daemon_text(home / "token");
  if (!content) return platform::err("couldn't read Tessel's token: " + content.error());
  if (!platform::utf8::is_valid(*content))
    return platform::err("couldn't read Tessel's token: stream did not contain valid UTF-8");
  return std::string(trim_unicode_whitespace(*content));
}

platform::Result<DaemonCommand> daemon_command(const std::filesystem::path& home,
                                               const std::optional<std::filesystem::path>& resource_dir) {
  auto node = env("CORVANE_TESSEL_NODE");
  auto entry_override = env("CORVANE_TESSEL_ENTRY");
  auto executable = platform::current_executable();
  if (!executable || !executable->has_parent_path()) return platform::err("couldn't find the app's folder");
  auto app_folder = executable->parent_path();

  std::filesystem::path program = node ? std::filesystem::path(*node) : app_folder / "node";
  std::filesystem::path entry;
  if (entry_override) {
    entry = *entry_override;
  } else if (resource_dir) {
    entry = *resource_dir / "tessel" / "tessel.mjs";
  } else {
    return platform::err("couldn't find Tessel's daemon (tessel.mjs)");
  }

  DaemonCommand command;
  auto entry_text = plain_path(entry).string();
  command.args = {entry_text, "daemon", "--home", absolute_home(home).string(), "--launched-by", "desktop"};
  command.program = plain_path(program).string();
  auto entry_folder = std::filesystem::path(entry_text).parent_path();
  if (!entry_folder.empty()) command.current_dir = entry_folder;
  return command;
}

platform::Status spawn(const Shell& shell, const DaemonCommand& command, DaemonChild& child) {
  std::string joined;
  for (const auto& arg : command.args) joined += (joined.empty() ? "" : " ") + arg;
  shell.log("starting Tessel: " + command.program + " " + joined);

  // The empty home is the working folder, which exists.
  std::error_code ec;
  if (!shell.home.empty()) std::filesystem::create_directories(shell.home, ec);
  if (ec) return platform::err(os_error_text(ec));

  platform::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = command.current_dir;
  options.env = {{"CORVANE_TESSEL_HOME", absolute_home(shell.home).string()}};
  options.output = shell.log_path();
  auto started = platform::ChildProcess::spawn(options);
  if (auto* failure = std::get_if<platform::SpawnError>(&started)) {
    if (failure->stage == platform::SpawnError::Stage::Output) return platform::err(failure->text);
    return platform::err("couldn't start Tessel's daemon (" + command.program + "): " + failure->text);
  }
  child.hold(std::move(std::get<std::unique_ptr<platform::ChildProcess>>(started)));
  return {};
}

std::optional<RunningDaemon> find_running(const std::filesystem::path& home) {
  auto text = read_daemon_text(home / "daemon.json");
  if (!text) return std::nullopt;
  auto file = read_daemon_file(*text);
  if (!file) return std::nullopt;
  auto health = api::health(file->url);
  if (!health || health->pid != file->pid) return std::nullopt;
  return RunningDaemon{file->url, file->pid, health->launched_by};
}

std::optional<RunningDaemon> wait_for_daemon(const std::filesystem::path& home, platform::Duration timeout,
                                             platform::TimeSource& time) {
  auto deadline = time.now() + timeout;
  while (true) {
    if (auto found = find_running(home)) return found;
    if (time.now() >= deadline) return std::nullopt;
    time.sleep_for(kPollInterval);
  }
}

platform::Status kill_tree(std::uint32_t pid) {
  return platform::kill_tree(pid);
}

}  // namespace daemon
}  // namespace tessel
