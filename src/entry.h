#pragma once
// What the program's entry points share, whatever desktop layer runs them (src/main.cpp on Qt,
// src/main_windows.cpp on Win32): the fatal-error path, the configuration and the application's hooks.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/update/updater.h"

namespace tessel::entry {

// Logs the fatal error into the daemon's log first, writes it to standard error and ends the process
// with 101.
[[noreturn]] void die(const std::string& description);

struct Program {
  platform::AppHooks hooks;
  platform::AppDescription description;
};

// Installs the handler that ends the program on an uncaught exception, builds the configuration (dying
// when it can't) and answers the application's hooks and description. The hooks' setup gives the
// application the configuration and the update transfers `transfers` makes.
Program prepare(const std::vector<std::string>& args,
                std::function<std::shared_ptr<platform::updater::Transfers>()> transfers);

}  // namespace tessel::entry
