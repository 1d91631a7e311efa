/*
 * Carries out tray actions. Some open the window or dashboard, some are posted to the attached
 * daemon, and quit and restart_to_update stop the daemon before the app exits. Both of those take
 * stop_flow and check `ending`, so once one of them has set it, later calls return at once.
 */
#include "src/tray_actions.h"

#include "src/api.h"
#include "src/shell.h"
#include "src/supervise.h"
#include "src/updates.h"

namespace tessel::shell {

namespace {

constexpr const char* kTitle = "Corvane Tessel";

platform::Status post(const std::optional<AttachedDaemon>& attachment, TrayAction action) {
  // With no attachment, the action becomes an error that handle_tray_action logs and shows.
  if (!attachment) return platform::err("Corvane Tessel isn't answering");
  return api::post_action(*attachment, action);
}

platform::Status open_dashboard(platform::App& app, Shell& shell) {
  auto desktop = shell.current_desktop();
  // A missing snapshot or dashboard URL succeeds with nothing opened.
  if (!desktop || !desktop->dashboard_url) return {};
  return app.open_url(*desktop->dashboard_url);
}

}  // namespace

void handle_tray_action(platform::App& app, TrayAction action) {
  auto shell = shell_of(app);
  auto attachment = shell->current_attachment();
  platform::Status result;
  switch (action.value()) {
    case TrayAction::OpenTessel:
      show_window(app);
      break;
    case TrayAction::OpenDashboard:
      result = open_dashboard(app, *shell);
      break;
    case TrayAction::Pair:
      show_window(app);
      result = post(attachment, action);
      break;
    case TrayAction::TogglePause:
    case TrayAction::UpdateHost:
      result = post(attachment, action);
      break;
    case TrayAction::ToggleStartWithWindows: {
      auto on = start_with_windows(app);
      (void)change_start_with_windows(app, !(on && *on));  // unknown counts as off
      break;
    }
    case TrayAction::RestartToUpdate:
      result = restart_to_update(app);
      break;
    case TrayAction::Quit:
      quit(app);
      break;
  }
  // Only branches that set result can show an error; OpenTessel, Quit and the start toggle never
  // do.
  if (!result) {
    shell->log("tray: " + result.error());
    app.show_error_box(kTitle, result.error());
  }
}

void quit(platform::App& app) {
  auto shell = shell_of(app);
  auto flow = shell->stop_flow.lock();
  if (shell->ending.load()) return;
  if (!stop_daemon(app, "Quit")) return;
  if (auto version = updates::pending_version(*shell)) {
    shell->log("app updates: installing " + *version + " on quit");
    // A failed install is only logged, and the app still exits.
    if (auto s = updates::install_pending(app, /*relaunch=*/false); !s) {
      shell->log("couldn't install the update: " + s.error());
    }
  }
  shell->ending = true;
  app.exit(0);
}

platform::Status restart_to_update(platform::App& app) {
  auto shell = shell_of(app);
  auto flow = shell->stop_flow.lock();
  if (shell->ending.load()) return {};
  if (!stop_daemon(app, "Restart")) return {};
  shell->log("app updates: installing");
  if (auto s = updates::install_pending(app, /*relaunch=*/true); !s) {
    // The daemon has already been stopped, so quitting is cleared and supervision starts again.
    // The error then reaches handle_tray_action's error box.
    shell->quitting.exchange(false);
    start_supervision(app);
    return platform::err("couldn't install the update: " + s.error());
  }
  shell->ending = true;
  app.exit(0);
  return {};
}

bool confirm_stop(platform::App& app, const std::string& verb, const std::string& sessions) {
  std::string message = verb + " and end " + sessions +
                        "?\n\nUnreal stops on this computer, and the editors using it lose their viewport until "
                        "they pick another machine.";
  return app.ask(kTitle, message, verb, "Cancel");
}

void resupervise_task(platform::App& app) { start_supervision(app); }

}  // namespace tessel::shell
