#pragma once
// The shell's main loop over its link to the daemon, and stopping the daemon when the user leaves.

#include <string>

#include "platform/app.h"
#include "src/daemon.h"
#include "src/shell.h"

namespace tessel {

namespace daemon {
inline constexpr auto kStartDeadline = std::chrono::seconds(30);
inline constexpr auto kEarlyExitGrace = std::chrono::seconds(10);
inline constexpr auto kIdleLimit = std::chrono::seconds(45);
inline constexpr auto kExitWatch = std::chrono::seconds(5);
inline constexpr auto kStreamPause = std::chrono::seconds(1);
inline constexpr auto kShutdownWait = std::chrono::seconds(60);
inline constexpr auto kExitWait = std::chrono::seconds(5);
inline constexpr std::chrono::seconds kBackoff[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(5), std::chrono::seconds(10),
                                                    std::chrono::seconds(30)};

platform::Result<RunningDaemon> start_or_find(const Shell& shell, DaemonChild& child, platform::TimeSource& time);
bool exited_cleanly(DaemonChild& child, platform::TimeSource& time);
// Asks the daemon to stop; one that still runs after the wait is ended, by its handle or else through
// `end_tree`.
void stop(DaemonChild& child, const Shell& shell, const AttachedDaemon& attachment, platform::TimeSource& time,
          const TreeEnder& end_tree);
}  // namespace daemon

namespace shell {
// Runs until the program quits or is asked to exit; only ever one at a time (see start_supervision).
void supervise(platform::App& app);
// Starts the supervision task, or, while one runs, has it begin again from the start when it ends.
void start_supervision(platform::App& app);
void follow(platform::App& app, const AttachedDaemon& attachment);
bool stop_daemon(platform::App& app, const std::string& verb);
}  // namespace shell

}  // namespace tessel
