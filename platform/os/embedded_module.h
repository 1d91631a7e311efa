#pragma once
// Helper processes of the program file, each running a module the program file carries inside itself:
// code that needs a large library (the web engine, the HTTP stack of the update transfers) runs in a
// start of the same file, so the program in the tray never maps that library. The program starts the
// running image again with a private flag and a socket to it; the helper checks that the program started
// it, loads its module from memory and runs the module's entry.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::os {

// Where a helper finds its socket to the program: the descriptor it is started with.
inline constexpr int kHelperSocketFd = 3;

// A started helper as the program sees it: its process id and the program's end of the socket (close-on-exec,
// blocking). The caller owns both: it closes the socket and waits for the process.
struct StartedHelper {
  std::int32_t pid = 0;
  int socket = -1;
};

// Starts `program` (the running image: "/proc/self/exe", which names it even after an update has replaced the
// file on disk) with `argv` (argv[0] first), the other end of a new socket pair as kHelperSocketFd, the
// standard three descriptors and nothing else, and no signal blocked. The error is the system's text.
Result<StartedHelper> start_helper_process(const std::string& program, const std::vector<std::string>& argv);

// The helper's first step, before it loads anything: it ends with the program's thread that started it, shows
// under the program file's name (not "exe"), and refuses to run when its socket's other end was not made by
// its parent, the program (a helper is for the program's own use). The socket is made close-on-exec.
Status enter_helper_process(int socket);

// Loads the shared object `image` (a copy the program file carries) from an anonymous in-memory file named
// `name` (shown in /proc/<pid>/maps) and gives the address of its symbol `entry`. The error is the system's or
// the dynamic loader's text.
Result<void*> load_embedded_module(std::span<const unsigned char> image, const std::string& name,
                                   const char* entry);

}  // namespace platform::os
