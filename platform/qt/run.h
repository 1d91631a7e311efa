#pragma once
// Entry point of the Qt 6 platform: builds the application handle and runs its event loop.

#include "platform/app.h"

namespace platform::qt {

// In order: claims the single instance (platform/os/instance.h: a second launch hands its arguments and
// working folder to the running program and returns 0 here);
// creates the application; runs hooks.setup once the event loop has started (a failed setup is
// reported through hooks.fatal as "Failed to setup app: {error}" and gives 101); runs the event
// loop and returns its exit code.
int run_application(int argc, char** argv, AppHooks hooks, AppDescription description);

}  // namespace platform::qt
