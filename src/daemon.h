#pragma once
// Where the daemon lives and how it is found, started and ended.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/runtime.h"
#include "src/daemon_child.h"
#include "src/records.h"

namespace tessel {

class Shell;

// The daemon's home folder, from the environment; never fails.
std::filesystem::path daemon_home();

namespace daemon {

inline constexpr auto kPollInterval = std::chrono::milliseconds(250);
// The daemon's small files are read whole, and only whole: a folder, a read that fails part way or
// a file far longer than any the daemon writes is an error, never a shorter (or endless) text.
inline constexpr std::size_t kMaxDaemonFile = 64 * 1024;

struct DaemonCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> current_dir;
};

struct RunningDaemon {
  std::string url;
  std::uint32_t pid = 0;
  LaunchedBy launched_by = LaunchedBy::Desktop;
};

// The home as the daemon is given it. The daemon runs in its script's folder, so a relative home (the
// empty one included) is resolved against this program's working folder, where this program looks for
// the daemon's files.
std::filesystem::path absolute_home(const std::filesystem::path& home);
std::filesystem::path plain_path(const std::filesystem::path& path);
platform::Result<std::string> read_token(const std::filesystem::path& home);
platform::Result<DaemonCommand> daemon_command(const std::filesystem::path& home,
                                               const std::optional<std::filesystem::path>& resource_dir);
platform::Status spawn(const Shell& shell, const DaemonCommand& command, DaemonChild& child);
std::optional<RunningDaemon> find_running(const std::filesystem::path& home);
std::optional<RunningDaemon> wait_for_daemon(const std::filesystem::path& home, platform::Duration timeout,
                                             platform::TimeSource& time);
// Ends the daemon's process tree by id; an id that is no process, or names this program, one of its
// ancestors or the system's first process, ends nothing and is the error.
platform::Status kill_tree(std::uint32_t pid);
// How a daemon's tree is ended: kill_tree, or in tests one whose signals reach nothing real.
using TreeEnder = std::function<platform::Status(std::uint32_t pid)>;

}  // namespace daemon

}  // namespace tessel
