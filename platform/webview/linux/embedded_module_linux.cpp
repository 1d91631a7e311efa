// The web-view process's start in the program file: the program file carries the web-view module (the only
// part on Qt WebEngine) inside itself, so it stays one file; started as the web-view process, it loads the
// module from memory (os/embedded_module.h) and runs it.

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/embedded_module.h"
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

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "web view: %s\n", what.c_str());
  return code;
}

}  // namespace

std::optional<int> run_web_view_process_if_asked(int argc, char** argv,
                                       const std::function<AppDescription()>& describe) {
  if (argc < 2 || std::strcmp(argv[1], kWebViewProcessFlag) != 0) return std::nullopt;
  if (!os::enter_helper_process(kWebViewProcessSocketFd))
    return fail(kNotStartedByTheProgram, std::string(kWebViewProcessFlag) + " is for the program's own use");
  ::fcntl(kWebViewProcessSocketFd, F_SETFL, ::fcntl(kWebViewProcessSocketFd, F_GETFL) | O_NONBLOCK);

  auto loaded = os::load_embedded_module(
      {tessel_webview_module_start, tessel_webview_module_end}, "tessel-webview", kEntry);
  if (!loaded) return fail(kNoModule, "couldn't load the web view: " + loaded.error());
  auto entry = reinterpret_cast<Entry>(*loaded);

  // The program's own arguments, without the flag: the web engine reads its switches from them.
  std::vector<char*> args = {argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  AppDescription description = describe();
  return entry(static_cast<int>(args.size()) - 1, args.data(), kWebViewProcessSocketFd, &description);
}

}  // namespace platform::webview
