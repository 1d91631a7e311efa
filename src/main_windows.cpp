// Entry point on Win32: run the web-view process when started as one, otherwise assemble the
// application and run its message loop until the program ends. Update checks and downloads run in this
// process on WinHTTP, which takes the system's proxy settings.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/net/winhttp/winhttp_client.h"
#include "platform/webview/web_view_process.h"
#include "platform/win32/run.h"
#include "src/entry.h"

int main(int argc, char** argv) {
  // Started by the program as its web-view process: only that, and none of what follows (the
  // single-instance lock, the command-line scan, the start-up line).
  if (auto code = platform::webview::run_web_view_process_if_asked(
          argc, argv, [] { return config::describe(config::build_context()); })) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  auto program = tessel::entry::prepare(std::vector<std::string>(argv, argv + argc), [] {
    return platform::updater::client_transfers(platform::http::winhttp_client());
  });
  int code =
      platform::win32::run_application(argc, argv, std::move(program.hooks), std::move(program.description));
  // Tasks may still be running on their own threads: end the process without tearing down
  // objects they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
