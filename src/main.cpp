// Entry point on Qt: run the web-view or update-transfer process when started as one, otherwise
// assemble the application and run its event loop until the program ends.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/qt/run.h"
#include "platform/update/transfer_process.h"
#include "platform/webview/web_view_process.h"
#include "src/entry.h"

int main(int argc, char** argv) {
  // Started by the program as its web-view process: only that, and none of what follows (the
  // single-instance lock, the command-line scan, the start-up line).
  if (auto code = platform::webview::run_web_view_process_if_asked(
          argc, argv, [] { return config::describe(config::build_context()); })) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  // Started by the program for one update check or download (the only start that loads the HTTP library).
  if (auto code = platform::updater::run_transfer_process_if_asked(argc, argv)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  // Update checks and downloads run in a process of this program file that carries the HTTP library.
  auto program = tessel::entry::prepare(std::vector<std::string>(argv, argv + argc),
                                        [] { return platform::updater::process_transfers(); });
  int code = platform::qt::run_application(argc, argv, std::move(program.hooks), std::move(program.description));
  // Tasks may still be running on their own threads: end the process without tearing down
  // objects they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
