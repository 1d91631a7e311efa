#pragma once
// Entry point of the Win32 desktop layer: builds the application handle and runs its event loop, as
// platform/qt/run.h does on Qt.

#include "platform/app.h"

namespace platform::win32 {

// In order: claims the single instance (a second launch hands its arguments and working folder to the
// running program and returns 0 here); creates the application; runs hooks.setup once the event loop has
// started (a failed setup is reported through hooks.fatal as "Failed to setup app: {error}" and gives 101);
// runs the event loop and returns its exit code. The arguments are taken from the system's UTF-16 command
// line, not from `argv`, whose text is in the ANSI code page.
int run_application(int argc, char** argv, AppHooks hooks, AppDescription description);

}  // namespace platform::win32
