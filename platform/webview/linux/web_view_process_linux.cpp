// Starting the web-view process on Linux: a socket pair, and the running image started again through
// /proc/self/exe (which names it even after an update has replaced the file on disk) with the program's end
// of the pair kept and the other as descriptor 3. The process ends with the thread that started it
// (PR_SET_PDEATHSIG, set as it starts: os/linux/embedded_module_linux.cpp).

#include <fcntl.h>
#include <signal.h>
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
  std::vector<std::string> all = {argv0, kWebViewProcessFlag};
  all.insert(all.end(), args.begin(), args.end());
  auto started = os::start_helper_process("/proc/self/exe", all);
  if (!started) return err("runtime error: couldn't start the web view's process: " + started.error());
  // Written from several threads, read by one; no thread waits in a write for ever (see Connection).
  ::fcntl(started->socket, F_SETFL, ::fcntl(started->socket, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<WebViewProcess>(new LinuxWebViewProcess(started->pid, started->socket));
}

}  // namespace platform::webview
