#pragma once
// What each tray action does, and the two ways the user ends the program: quit, and restart to update.

#include <string>

#include "platform/app.h"
#include "src/records.h"

namespace tessel::shell {

// The task body of one tray action; a failure is logged and shown in an error box.
void handle_tray_action(platform::App& app, TrayAction action);
// Stops our daemon (after a confirmation while sessions run), installs a pending update, exits 0.
// One quit or restart flow runs at a time (Shell::stop_flow).
void quit(platform::App& app);
// Success when the user declined or the program is ending; an error text when installing failed.
platform::Status restart_to_update(platform::App& app);
// The blocking confirmation before stopping our daemon while sessions run.
bool confirm_stop(platform::App& app, const std::string& verb, const std::string& sessions);
// Runs the supervision loop from its beginning, as at start-up.
void resupervise_task(platform::App& app);

}  // namespace tessel::shell
