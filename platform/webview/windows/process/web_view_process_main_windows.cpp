// The web-view process's start in the program file on Windows: it checks that the program started it and
// handed it its pipe, then runs its windows on a message loop of its own until the program says to end or
// goes away.

#include "platform/webview/windows/process/web_view_process_main_windows.h"

#include <cstdio>
#include <cstring>

#include "platform/webview/web_view_process.h"
#include "platform/webview/windows/process/program_link_windows.h"
#include "platform/webview/windows/web_view_process_windows.h"
#include "platform/win32/message_loop.h"

namespace platform::webview {

namespace {

// Exit codes before the windows run: not started by the program; no event loop.
constexpr int kNotStartedByTheProgram = 2;
constexpr int kNoLoop = 4;

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "web view: %s\n", what.c_str());
  return code;
}

}  // namespace

std::optional<int> run_web_view_process_with(int argc, char** argv,
                                             const std::function<AppDescription()>& describe,
                                             MakeSystemWebView make_view) {
  if (argc < 2 || std::strcmp(argv[1], kWebViewProcessFlag) != 0) return std::nullopt;
  auto channel = argc < 3 ? Result<HANDLE>(err("no channel to the program was handed on"))
                          : enter_web_view_process(argv[2]);
  if (!channel)
    return fail(kNotStartedByTheProgram,
                std::string(kWebViewProcessFlag) + " is for the program's own use (" + channel.error() + ")");
  win32::MessageLoop loop;
  if (!loop.ok()) return fail(kNoLoop, "couldn't start: " + loop.error());
  int code = 0;
  {
    WindowsProgramLink link(loop, reinterpret_cast<Channel::Native>(*channel), describe(),
                            std::move(make_view));
    code = loop.exec();
  }  // the windows close before the process ends
  loop.close();
  return code;
}

std::optional<int> run_web_view_process_if_asked(int argc, char** argv,
                                                 const std::function<AppDescription()>& describe) {
  return run_web_view_process_with(argc, argv, describe, make_system_web_view);
}

}  // namespace platform::webview
