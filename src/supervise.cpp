/*
 * Keeps the shell attached to its daemon. start_or_find uses a running daemon or spawns one and
 * polls until it answers, supervise_once attaches with the daemon's token and follows its event
 * stream, and stop asks the daemon to shut down before ending it by force. supervise and
 * start_supervision share SupervisorState under one lock, so only one supervision task runs at a
 * time. The `quitting` flag, set by stop_daemon, is checked after every wait so that a quit ends
 * the run instead of reattaching.
 */
#include "src/supervise.h"

#include <algorithm>
#include <cstdio>

#include "platform/net/http.h"
#include "platform/os/files.h"
#include "src/api.h"
#include "src/sse.h"
#include "src/tray_actions.h"
#include "src/window.h"

namespace tessel {

namespace daemon {

// A daemon that is already running is used without a spawn. After a spawn it polls every
// kPollInterval until the daemon is found, the child exits, or kStartDeadline (30 s) passes, in
// which case the child is stopped.
platform::Result<RunningDaemon> start_or_find(const Shell& shell, DaemonChild& child, platform::TimeSource& time) {
  if (auto found = find_running(shell.home)) return *found;
  auto command = daemon_command(shell.home, shell.resource_dir);
  if (!command) return std::move(command).take_error();
  if (auto s = spawn(shell, *command, child); !s) return std::move(s).take_error();
  auto log_file = shell.log_path().string();
  auto deadline = time.now() + kStartDeadline;
  while (true) {
    if (auto found = find_running(shell.home)) return *found;
    // After the spawned child has exited, a daemon may still be found within kEarlyExitGrace (10
    // s). Only when none is found does the exit become the error.
    if (auto exit = child.poll_exit()) {
      if (auto found = wait_for_daemon(shell.home, kEarlyExitGrace, time)) return *found;
      return platform::err("Tessel's daemon stopped (" + *exit + "); its log is " + log_file);
    }
    if (time.now() >= deadline) {
      child.stop();
      return platform::err("Tessel's daemon didn't answer within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartDeadline).count()) +
                           " s; its log is " + log_file);
    }
    time.sleep_for(kPollInterval);
  }
}

// A child still running after kExitWatch (5 s), no child, or a failed query all count as not
// clean. Only an exit with a successful status counts as clean.
bool exited_cleanly(DaemonChild& child, platform::TimeSource& time) {
  auto deadline = time.now() + kExitWatch;
  while (true) {
    auto polled = child.poll();
    switch (polled.kind) {
      case ChildPoll::Kind::None:
      case ChildPoll::Kind::QueryFailed:
        return false;
      case ChildPoll::Kind::Exited:
        return polled.status.success();
      case ChildPoll::Kind::Running:
        break;
    }
    if (time.now() >= deadline) return false;
    time.sleep_for(kPollInterval);
  }
}

void stop(DaemonChild& child, const Shell& shell, const AttachedDaemon& attachment, platform::TimeSource& time,
          const TreeEnder& end_tree) {
  shell.log("stopping Corvane Tessel");
  // A failed request is only logged. The wait below still runs, so a daemon that stops on its own
  // is not killed.
  if (auto s = api::shutdown(attachment); !s) shell.log("couldn't ask Tessel to stop: " + s.error());
  auto deadline = time.now() + kShutdownWait;
  while (time.now() < deadline) {
    if (!find_running(shell.home)) break;
    time.sleep_for(kPollInterval);
  }
  // If it is still found after kShutdownWait (60 s), the handle is tried first. The tree is ended
  // by the found pid only when child.stop reports false.
  if (auto still = find_running(shell.home)) {
    shell.log("Tessel didn't stop in time: killing it");
    // Without a handle (a daemon an earlier run started) the whole tree goes by its id.
    if (!child.stop()) {
      if (auto killed = end_tree(still->pid); !killed)
        shell.log("couldn't end Tessel's process tree: " + killed.error());
    }
    return;
  }
  // The daemon no longer answers, so the child gets up to kExitWait (5 s) to exit before stop is
  // called on it anyway.
  auto exit_deadline = time.now() + kExitWait;
  while (time.now() < exit_deadline && child.is_running()) time.sleep_for(kPollInterval);
  child.stop();
}

}  // namespace daemon

namespace shell {

namespace {

enum class Ending { Quitting, Exited };

// One run of supervision: finds or starts the daemon and follows it, again after each time it stops
// answering (pausing longer after each failure to reach it), until the program quits or exits.
Ending supervise_once(platform::App& app, Shell& shell) {
  auto& time = app.runtime().time();
  // Before the first attach, a failure ends the program with exit code 1. After that, a failure
  // only delays a retry. Each attach resets retries, so the backoff starts again at 1 s.
  bool never_attached = true;
  std::uint64_t retries = 0;
  if (shell.quitting.load()) return Ending::Quitting;
  while (true) {
    std::string failure;
    auto found = daemon::start_or_find(shell, shell.child, time);
    if (found) {
      auto token = daemon::read_token(shell.home);
      if (token) {
        AttachedDaemon attachment{found->url, *token, api::make_client()};
        never_attached = false;
        retries = 0;
        shell.log("following Tessel at " + found->url + " (started by " +
                  (found->launched_by == LaunchedBy::Desktop ? "the app" : "the CLI") + ")");
        shell.attached.set(attachment);
        if (auto s = window::navigate(shell.window, app, found->url); !s) {
          shell.log("couldn't load the window: " + s.error());
        }
        follow(app, attachment);

        shell.snapshot.set(std::nullopt);
        redraw_tray(app);
        if (shell.quitting.load()) return Ending::Quitting;
        // If the child exits with success within kExitWatch, the app exits too. Every other poll
        // result leads to a reconnect after kStreamPause, with no backoff.
        if (daemon::exited_cleanly(shell.child, time)) {
          shell.log("Tessel was asked to stop: quitting");
          app.exit(0);
          return Ending::Exited;
        }
        shell.log("Tessel stopped answering");
        time.sleep_for(daemon::kStreamPause);
        if (shell.quitting.load()) return Ending::Quitting;
        continue;
      }
      failure = token.error();
    } else {
      failure = found.error();
    }

    shell.log(failure);
    if (never_attached) {
      // The dialog shows the failure alone. A home folder that can't be made also can't hold the log line,
      // so the terminal learns which folder it is.
      std::fprintf(stderr, "Corvane Tessel couldn't start: %s (Tessel's home folder: %s)\n", failure.c_str(),
                   platform::os::path_text(daemon::absolute_home(shell.home)).c_str());
      app.show_error_box_blocking("Corvane Tessel couldn't start", failure);
      app.exit(1);
      return Ending::Exited;
    }
    // The index is capped at the last entry. Retries 0 to 3 wait 1, 2, 5 and 10 s, and every later
    // retry waits 30 s.
    auto delay = daemon::kBackoff[std::min<std::uint64_t>(retries, std::size(daemon::kBackoff) - 1)];
    ++retries;
    time.sleep_for(delay);
    if (shell.quitting.load()) return Ending::Quitting;
  }
}

}  // namespace

void supervise(platform::App& app) {
  auto shell = shell_of(app);
  while (true) {
    auto ending = supervise_once(app, *shell);
    // A run that ended by exiting drops a pending request. A run that ended by quitting restarts
    // if one was asked for, and running stays true across the restart, so start_supervision still
    // sees the task as live.
    bool again = shell->supervisor.with([&](SupervisorState& state) {
      // Asked to supervise again while this run was ending: begin anew instead of a second task.
      bool restart = state.wanted_again && ending == Ending::Quitting;
      state.wanted_again = false;
      state.running = restart;
      return restart;
    });
    if (!again) return;
  }
}

void start_supervision(platform::App& app) {
  auto shell = shell_of(app);
  bool start = shell->supervisor.with([](SupervisorState& state) {
    if (state.running) {
      state.wanted_again = true;
      return false;
    }
    state.running = true;
    return true;
  });
  if (start) app.runtime().spawn("supervision", [&app] { supervise(app); });
}

static_assert(api::kEventsHeadTimeout == daemon::kIdleLimit, "a stream's head waits as long as a silent stream");

void follow(platform::App& app, const AttachedDaemon& attachment) {
  auto shell = shell_of(app);
  auto& time = app.runtime().time();
  // The stream's head and each chunk wait at most kIdleLimit (45 s). Any read that isn't a chunk
  // ends following.
  auto stream = api::events(attachment, time);
  if (!stream) {
    shell->log("couldn't follow Tessel: " + stream.error());
    return;
  }
  SseDecoder decoder;
  while (true) {
    auto chunk = (*stream)->next_chunk(time, time.now() + daemon::kIdleLimit);
    if (chunk.kind != platform::http::StreamRead::Kind::kChunk) return;
    for (auto& event : decoder.feed(chunk.text)) {
      if (event.event != "state") continue;
      auto snapshot = read_state_snapshot(event.data);
      if (!snapshot) {
        shell->log("couldn't read Tessel's state: " + snapshot.error());
        continue;
      }
      apply_state(app, std::move(*snapshot));
    }
    // Events completed earlier in the same chunk have already been applied when an overflow ends
    // following.
    if (decoder.overflowed()) {
      shell->log("couldn't follow Tessel: an event grew past " + std::to_string(SseDecoder::kMaxPending) +
                 " bytes without ending");
      return;
    }
  }
}

bool stop_daemon(platform::App& app, const std::string& verb) {
  auto shell = shell_of(app);
  bool owned = shell->owns_daemon();
  auto desktop = shell->current_desktop();
  // Confirmation is asked only for an owned daemon with running sessions. For example, 1 gives "1
  // session" and 3 gives "3 sessions".
  std::uint32_t sessions = desktop ? desktop->sessions_running : 0;
  if (owned && sessions > 0) {
    std::string text = sessions == 1 ? "1 session" : std::to_string(sessions) + " sessions";
    auto confirmed = app.runtime().run_blocking<bool>([&] { return confirm_stop(app, verb, text); });
    // A cancelled or failed dialog returns before quitting is set, so supervision carries on.
    if (!confirmed.ok() || !*confirmed) return false;
  }
  // Set before the stop, so supervision returns at its next check. A daemon this shell doesn't
  // own, or one with no attachment, is left running.
  shell->quitting.exchange(true);
  if (!owned) return true;
  auto attachment = shell->current_attachment();
  if (!attachment) return true;
  daemon::stop(shell->child, *shell, *attachment, app.runtime().time(), daemon::kill_tree);
  return true;
}

}  // namespace shell
}  // namespace tessel
