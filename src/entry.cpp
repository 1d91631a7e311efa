/*
 * Sets up what every entry point shares: the fatal path die, the terminate handler that routes
 * uncaught exceptions into it, and a wrapped setup hook. That hook places the configuration and
 * the update transfers in the app's shared state before the program's own setup runs.
 */
#include "src/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/app_context.h"
#include "platform/runtime.h"
#include "src/setup.h"

namespace tessel::entry {

namespace {

void on_terminate() {
  auto in_flight = std::current_exception();
  // With no exception in flight, terminate was reached some other way.
  die(in_flight ? "uncaught exception: " + platform::describe_exception(in_flight) : "terminate called");
}

}  // namespace

void die(const std::string& description) {
  // panic_hook comes first, then standard error; _Exit then skips destructors and atexit handlers.
  panic_hook(description);
  std::fprintf(stderr, "%s\n", description.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

Program prepare(const std::vector<std::string>& args,
                std::function<std::shared_ptr<platform::updater::Transfers>()> transfers) {
  bool hidden = start_hidden(args);
  std::set_terminate(on_terminate);

  config::AppContext context;
  try {
    context = config::build_context();
  } catch (const std::exception& e) {
    // die never returns, so an unbuilt context is never used.
    die(std::string("generated application context failed during creation: ") + e.what());
  }

  Program program;
  program.description = config::describe(context);
  program.hooks = app_hooks(hidden);
  // The program's logic finds its configuration in the application's shared state (config::context_of).
  program.hooks.setup = [setup = std::move(program.hooks.setup), context = std::move(context),
                         transfers = std::move(transfers)](platform::App& app) {
    app.manage(std::make_shared<config::AppContext>(context));
    app.manage(transfers());
    return setup(app);
  };
  program.hooks.fatal = [](const std::string& description) { die(description); };
  return program;
}

}  // namespace tessel::entry
