#pragma once
// Updates of the program itself: the one pending update and the seams the shell's flows call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {
class App;
}

namespace tessel {

class Shell;

namespace updates {

// A downloaded update whose signature was verified, waiting to be installed.
struct PendingUpdate {
  std::string version;
  std::string url;
  std::vector<std::uint8_t> bytes;
  bool relaunch = false;
};

std::optional<std::string> pending_version(const Shell& shell);
// Takes the pending update out and installs it; with nothing pending, success. A failed install
// puts the update back.
platform::Status install_pending(platform::App& app, bool relaunch);
void start_update_loop(platform::App& app);

}  // namespace updates

}  // namespace tessel
