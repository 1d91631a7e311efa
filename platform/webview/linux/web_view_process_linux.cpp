// Starting the web-view process on Linux: a socket pair, and the running image started again through
// /proc/self/exe (which names it even after an update has replaced the file on disk) with the program's end
// of the pair kept and the other as descriptor 3. The process ends with the thread that started it
// (PR_SET_PDEATHSIG, set as it starts: embedded_module_linux.cpp).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/webview/linux/web_view_process_linux.h"
#include "platform/webview/web_view_process.h"

extern char** environ;

namespace platform::webview {

namespace {

std::string os_error(int error) {
  return std::strerror(error);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// kill() may come from any thread, also while reap() waits: the process id is signalled only while it is
// certain not to have been reaped, so never after it may belong to another process.
class LinuxWebViewProcess final : public WebViewProcess {
 public:
  LinuxWebViewProcess(pid_t pid, int fd) : pid_(pid), channel_(fd) {}
  ~LinuxWebViewProcess() override {
    kill();
    (void)reap(Duration::zero());
  }

  const Channel& channel() const override { return channel_; }

  void kill() override {
    std::lock_guard lock(mutex_);
    if (!how_) ::kill(pid_, SIGKILL);
  }

  std::string reap(Duration grace) override {
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (how_) return *how_;
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
          how_ = describe(status);
          return *how_;
        }
        if (done < 0 && errno != EINTR) {
          how_ = "unknown end: " + os_error(errno);
          return *how_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
          }
          how_ = describe(status);
          return *how_;
        }
      }
      // A process whose socket has closed is ending: this polls for milliseconds, not for long.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const pid_t pid_;
  const Channel channel_;  // closed once it has been reaped
  std::mutex mutex_;
  std::optional<std::string> how_;  // once reaped
};

}  // namespace

Result<std::unique_ptr<WebViewProcess>> launch_web_view_process(const std::string& argv0,
                                                     const std::vector<std::string>& args) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return err("runtime error: couldn't start the web view's process: " + os_error(errno));
  int ours = pair[0];
  int theirs = pair[1];
  // dup2 onto itself would keep close-on-exec set: move it off descriptor 3 first.
  if (theirs == kWebViewProcessSocketFd) {
    theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kWebViewProcessSocketFd + 1);
    ::close(pair[1]);
  }

  std::vector<std::string> all = {argv0, kWebViewProcessFlag};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, kWebViewProcessSocketFd);
  // Its socket and the standard three only: not the connections libraries leave open across exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, kWebViewProcessSocketFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(theirs);
  if (spawned != 0) {
    ::close(ours);
    return err("runtime error: couldn't start the web view's process: " + os_error(spawned));
  }
  // Written from several threads, read by one; no thread waits in a write for ever (see Connection).
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<WebViewProcess>(new LinuxWebViewProcess(pid, ours));
}

}  // namespace platform::webview
