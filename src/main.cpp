// Entry point: decide whether to start hidden, install the fatal-error hook, assemble the
// application on Qt and run its event loop until the program ends.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/qt/run.h"
#include "platform/runtime.h"
#include "platform/update/transfer_process.h"
#include "platform/webview/web_view_process.h"
#include "src/setup.h"

namespace {

std::terminate_handler previous_terminate = nullptr;

// Logs the fatal error into the daemon's log first, then writes it to standard error.
[[noreturn]] void die(const std::string& description) {
  tessel::panic_hook(description);
  std::fprintf(stderr, "%s\n", description.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

void on_terminate() {
  auto in_flight = std::current_exception();
  die(in_flight ? "uncaught exception: " + platform::describe_exception(in_flight) : "terminate called");
}

}  // namespace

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
  std::vector<std::string> args(argv, argv + argc);
  bool hidden = tessel::start_hidden(args);
  previous_terminate = std::set_terminate(on_terminate);

  config::AppContext context;
  try {
    context = config::build_context();
  } catch (const std::exception& e) {
    die(std::string("generated application context failed during creation: ") + e.what());
  }

  auto description = config::describe(context);
  auto hooks = tessel::app_hooks(hidden);
  // The program's logic finds its configuration in the application's shared state (config::context_of).
  hooks.setup = [setup = std::move(hooks.setup), context = std::move(context)](platform::App& app) {
    app.manage(std::make_shared<config::AppContext>(context));
    // Update checks and downloads run in a process of this program file that carries the HTTP library.
    app.manage(platform::updater::process_transfers());
    return setup(app);
  };
  hooks.fatal = [](const std::string& description) { die(description); };
  int code = platform::qt::run_application(argc, argv, std::move(hooks), std::move(description));
  // Tasks may still be running on their own threads: end the process without tearing down
  // objects they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
