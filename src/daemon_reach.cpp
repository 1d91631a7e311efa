// Reaching the daemon: finding one that answers, or starting one.

#include <system_error>

#include "platform/os/error_text.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "src/api.h"
#include "src/daemon.h"
#include "src/shell.h"

namespace tessel::daemon {

// The log joins arguments with single spaces and no quoting: program "node" with args ["a
// b","daemon"] logs "node a b daemon".
platform::Status spawn(const Shell& shell, const DaemonCommand& command, DaemonChild& child) {
  std::string joined;
  for (const auto& arg : command.args) joined += (joined.empty() ? "" : " ") + arg;
  shell.log("starting Tessel: " + command.program + " " + joined);

  // The empty home is the working folder, which exists.
  std::error_code ec;
  // With an empty home, ec stays clear and nothing is created.
  if (!shell.home.empty()) std::filesystem::create_directories(shell.home, ec);
  if (ec) return platform::err(platform::os::os_error_text(ec));

  platform::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = command.current_dir;
  // The daemon also receives its home through the environment, in the same absolute form as the
  // --home argument.
  options.env = {{"CORVANE_TESSEL_HOME", platform::os::path_text(absolute_home(shell.home))}};
  options.output = shell.log_path();
  auto started = platform::ChildProcess::spawn(options);
  if (auto* failure = std::get_if<platform::SpawnError>(&started)) {
    // Output-stage failures carry their own text and get no "couldn't start" prefix.
    if (failure->stage == platform::SpawnError::Stage::Output) return platform::err(failure->text);
    return platform::err("couldn't start Tessel's daemon (" + command.program + "): " + failure->text);
  }
  // hold replaces any previously held child without ending it.
  child.hold(std::move(std::get<std::unique_ptr<platform::ChildProcess>>(started)));
  return {};
}

std::optional<RunningDaemon> find_running(const std::filesystem::path& home) {
  auto text = platform::os::read_file(home / "daemon.json", kMaxDaemonFile);
  if (!text) return std::nullopt;
  auto file = read_daemon_file(*text);
  if (!file) return std::nullopt;
  auto health = api::health(file->url);
  // A matching pid ties the answering daemon to daemon.json; a stale file whose address now
  // answers for another process is rejected.
  if (!health || health->pid != file->pid) return std::nullopt;
  return RunningDaemon{file->url, file->pid, health->launched_by};
}

std::optional<RunningDaemon> wait_for_daemon(const std::filesystem::path& home, platform::Duration timeout,
                                             platform::TimeSource& time) {
  auto deadline = time.now() + timeout;
  while (true) {
    if (auto found = find_running(home)) return found;
    // find_running is tried at least once, even with a zero timeout. The last try may end up to
    // one poll interval plus one health time-out past the deadline.
    if (time.now() >= deadline) return std::nullopt;
    time.sleep_for(kPollInterval);
  }
}

}  // namespace tessel::daemon
