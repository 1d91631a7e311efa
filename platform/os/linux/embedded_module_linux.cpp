// Helper processes on Linux: the running image started again through /proc/self/exe with one end of a socket
// pair as descriptor 3; the helper ends with the thread that started it (PR_SET_PDEATHSIG), checks the socket's
// maker (SO_PEERCRED) and loads its module from a memfd with dlopen.

#include "platform/os/embedded_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/os/thread_name.h"

extern char** environ;

namespace platform::os {

Result<StartedHelper> start_helper_process(const std::string& program, const std::vector<std::string>& argv) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return err(std::strerror(errno));
  int ours = pair[0];
  int theirs = pair[1];
  // dup2 onto itself would keep close-on-exec set: move it off the helper's descriptor first.
  if (theirs == kHelperSocketFd) {
    theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kHelperSocketFd + 1);
    ::close(pair[1]);
  }

  std::vector<std::string> all = argv;
  std::vector<char*> args;
  for (auto& arg : all) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, kHelperSocketFd);
  // Its socket and the standard three only: not the connections libraries leave open across exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocketFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(theirs);
  if (spawned != 0) {
    ::close(ours);
    return err(std::strerror(spawned));
  }
  return StartedHelper{pid, ours};
}

Status enter_helper_process(int socket) {
  // Ends with the program's thread that started it. A program already gone by now shows in the check below:
  // the socket's other end was made by a process that is no longer this one's parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Started through /proc/self/exe, the process would show as "exe" in `ps` and `top`.
  std::error_code ec;
  auto file = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (!ec && !file.empty()) name_this_thread(file);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != ::getppid())
    return err("not started by the program");
  ::fcntl(socket, F_SETFD, FD_CLOEXEC);
  return {};
}

Result<void*> load_embedded_module(std::span<const unsigned char> image, const std::string& name,
                                   const char* entry) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  const auto* data = image.data();
  std::size_t left = image.size();
  while (left > 0) {
    auto n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return err(std::strerror(error));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // once loaded, the mapping keeps the module
  if (!module) return err(::dlerror());
  void* found = ::dlsym(module, entry);
  if (!found) return err(::dlerror());
  return found;
}

}  // namespace platform::os
