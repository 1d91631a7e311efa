#pragma once
// Start-up and the application-wide hooks the platform calls for the life of the process.

#include <string>
#include <vector>

#include "platform/app.h"

namespace tessel {

// True when an argument (the program's own path included) is exactly "--hidden".
bool start_hidden(const std::vector<std::string>& args);
// Appends "panic: {description}" to the daemon's log, computing its home afresh.
void panic_hook(const std::string& description);

void on_run_event(platform::App& app, platform::ExitRequest& request);
void on_window_destroyed(platform::App& app, const platform::WindowDestroyed& event);
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The hooks that start-up hands to the platform.
platform::AppHooks app_hooks(bool start_hidden);

namespace shell {
platform::Status setup(platform::App& app, bool start_hidden);
}

}  // namespace tessel
