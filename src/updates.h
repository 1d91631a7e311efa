#pragma once
// Updates of the program itself: the background check, the one pending update, and installing it
// from the quit and restart flows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/update/updater.h"

namespace platform {
class App;
}

namespace tessel {

class Shell;

namespace updates {

// A downloaded update whose signature was verified, waiting to be installed.
struct PendingUpdate {
  platform::updater::Update update;  // its version is the one the feed announced
  std::vector<std::uint8_t> bytes;   // the whole package
};

struct CheckOutcome {
  enum class Kind { UpToDate, Downloaded, AlreadyPending };
  Kind kind = Kind::UpToDate;
  std::string version;  // for Downloaded and AlreadyPending
};

std::optional<std::string> pending_version(const Shell& shell);
// Replaces whatever is pending.
void store_pending(Shell& shell, PendingUpdate update);

// One check under Shell.update_lock: ends at once when an update is pending; otherwise asks the
// feeds and downloads, verifies and stores a newer release.
platform::Result<CheckOutcome> check_and_download(platform::App& app, std::string_view variable,
                                                  Shell& shell);

// Takes the pending update out and installs it; with nothing pending, success. After a successful
// install the program is asked to exit with code 0 (and, with `relaunch`, the new program starts once
// this one has ended). A failed install puts the update back.
platform::Status install_pending(platform::App& app, bool relaunch);

void notify_update_ready(platform::App& app, const std::string& version);

// One pass of the update loop: check, then log, report and notify as the outcome asks.
void run_update_pass(platform::App& app, std::string_view variable);
// Passes for ever, an hour apart (measured from the end of each pass).
[[noreturn]] void update_loop(platform::App& app, std::string variable);
// Starts the update loop as a task when updates are configured.
void start_update_loop(platform::App& app);

inline constexpr auto kUpdateInterval = std::chrono::seconds(3600);

}  // namespace updates

}  // namespace tessel
