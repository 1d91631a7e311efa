#pragma once
// Child processes: started hidden from any terminal, watched without waiting, ended, and whole
// process trees ended by id. Arguments always go to the child as a vector; no shell sees them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/process_tree.h"
#include "platform/result.h"

namespace platform {

struct SpawnOptions {
  std::string program;  // searched on PATH when it has no folder
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our own environment
  std::optional<std::filesystem::path> output;           // stdout and stderr appended here; else inherited
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  std::string describe() const;  // "exit code {}" or "signal {}"
  bool success() const { return code && *code == 0; }
};

struct SpawnError {
  enum class Stage { Output, Start } stage;
  std::string text;  // the operating system's error text
};

class ChildProcess {
 public:
  // Starts the child in a session of its own (no controlling terminal), stdin from /dev/null.
  static std::variant<std::unique_ptr<ChildProcess>, SpawnError> spawn(const SpawnOptions& options);

  ~ChildProcess();  // releases the child without ending it (it is reaped in the background)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The exit status when the child has ended, none while it runs; an error when the query fails.
  Result<std::optional<ExitStatus>> try_wait();
  Status kill();  // SIGKILL
  Result<ExitStatus> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

// Ends the process and all its descendants (SIGKILL), descendants found through /proc, and waits
// (up to 5 s) until they have ended. A root that check_tree_root refuses ends nothing: the error says
// why. No signal ever goes to an id below 1.
Status kill_tree(std::uint32_t pid);

// This program's place among the processes, read from /proc.
Lineage current_lineage();

namespace testing {
// Replaces the kill(2) call of kill_tree (none restores it), so that a test sends no real signal to
// anything it did not start.
void set_signal_sender(std::function<int(std::int32_t pid, int signal)> send);
}  // namespace testing

}  // namespace platform

namespace platform {
// The path of the running program.
Result<std::filesystem::path> current_executable();
}  // namespace platform
