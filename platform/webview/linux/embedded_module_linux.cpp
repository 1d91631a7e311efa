// The web-view process's start in the program file: the program file carries the web-view module (the only
// part on Qt WebEngine) inside itself, so it stays one file; started as the web-view process, it loads the
// module from an anonymous in-memory file and runs it.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/webview/linux/web_view_process_linux.h"
#include "platform/webview/socket_io.h"
#include "platform/webview/web_view_process.h"

extern "C" const unsigned char tessel_webview_module_start[];
extern "C" const unsigned char tessel_webview_module_end[];

namespace platform::webview {

namespace {

constexpr char kEntry[] = "tessel_web_view_process";
using Entry = int (*)(int argc, char** argv, Channel::Native channel, const AppDescription* description);
// Exit codes before the module runs: not started by the program; the module could not be loaded.
constexpr int kNotStartedByTheProgram = 2;
constexpr int kNoModule = 4;

// Started through /proc/self/exe, the process would show as "exe" in `ps` and `top`: it takes the program
// file's name instead (the kernel keeps 15 bytes of it).
void show_as_the_program() {
  std::error_code ec;
  auto file = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (ec || file.empty()) return;
  ::prctl(PR_SET_NAME, file.substr(0, 15).c_str());
}

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "web view: %s\n", what.c_str());
  return code;
}

}  // namespace

std::optional<int> run_web_view_process_if_asked(int argc, char** argv,
                                       const std::function<AppDescription()>& describe) {
  if (argc < 2 || std::strcmp(argv[1], kWebViewProcessFlag) != 0) return std::nullopt;
  // Ends with the program's thread that started it. A program already gone by now shows in the check below:
  // its socket's other end was made by a process that is no longer this one's parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  show_as_the_program();
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(kWebViewProcessSocketFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != ::getppid())
    return fail(kNotStartedByTheProgram, std::string(kWebViewProcessFlag) + " is for the program's own use");
  ::fcntl(kWebViewProcessSocketFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kWebViewProcessSocketFd, F_SETFL, ::fcntl(kWebViewProcessSocketFd, F_GETFL) | O_NONBLOCK);

  int fd = ::memfd_create("tessel-webview", MFD_CLOEXEC);
  if (fd < 0) return fail(kNoModule, std::string("couldn't load the web view: ") + std::strerror(errno));
  const auto* data = tessel_webview_module_start;
  std::size_t left = static_cast<std::size_t>(tessel_webview_module_end - tessel_webview_module_start);
  while (left > 0) {
    auto n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kNoModule, std::string("couldn't load the web view: ") + std::strerror(errno));
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // once loaded, the mapping keeps the module
  if (!module) return fail(kNoModule, std::string("couldn't load the web view: ") + ::dlerror());
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kEntry));
  if (!entry) return fail(kNoModule, std::string("couldn't load the web view: ") + ::dlerror());

  // The program's own arguments, without the flag: the web engine reads its switches from them.
  std::vector<char*> args = {argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  AppDescription description = describe();
  return entry(static_cast<int>(args.size()) - 1, args.data(), kWebViewProcessSocketFd, &description);
}

}  // namespace platform::webview
