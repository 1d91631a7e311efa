#pragma once
// Child processes: started hidden (no terminal, no console window), watched without waiting, ended,
// and whole process trees ended by id. Arguments always go to the child as a list; no shell sees them
// (on Windows they are quoted into one command line by the rules its programs parse it with).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os/process_tree.h"
#include "platform/result.h"

namespace platform {

struct SpawnOptions {
  std::string program;  // searched the system's usual way when it has no folder
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our own environment
  std::optional<std::filesystem::path> output;           // stdout and stderr appended here; else inherited
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;  // Windows' 32-bit exit codes read as signed: 4294967295 is -1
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
  // Starts the child with standard input from the null device, without a terminal (a session of its
  // own) or a console window (CREATE_NO_WINDOW).
  static std::variant<std::unique_ptr<ChildProcess>, SpawnError> spawn(const SpawnOptions& options);

  ~ChildProcess();  // releases the child without ending it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const;
  // The exit status when the child has ended, none while it runs; an error when the query fails.
  Result<std::optional<ExitStatus>> try_wait();
  Status kill();  // SIGKILL; on Windows, termination with exit code 1
  Result<ExitStatus> wait();

  struct Impl;  // the system's handle of the child

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<ExitStatus> status_;
};

// Ends the process and all its descendants, and returns once they have ended. On Linux: SIGKILL,
// descendants found through /proc, waiting up to 5 s; on Windows: the system folder's taskkill, as
// "taskkill /PID {pid} /T /F". A root that check_tree_root refuses ends nothing: the error says why.
// No signal ever goes to an id below 1.
Status kill_tree(std::uint32_t pid);

// This program's place among the processes.
Lineage current_lineage();

// The path of the running program: its file's name now, or, when that file was replaced or removed
// while the program ran, the name it had (for the program's folder, or a name to start it by).
Result<std::filesystem::path> current_executable();

// The name of the file this process runs from; an error when no file by the program's name is that one
// any more (it was replaced or removed while the program ran), so that nothing is written over the
// file that took its place.
Result<std::filesystem::path> running_program_file();

// The file name of the program `stem` on this system: "node", or "node.exe" on Windows.
std::string program_file_name(std::string_view stem);

}  // namespace platform
