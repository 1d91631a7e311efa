#pragma once
// What the page learns about the program's own updates.

#include <string>

#include "platform/app.h"

namespace tessel::updates {

// The current update status as compact JSON, "state" first. Never waits for a running check.
std::string update_status_json(platform::App& app);
// A check for an update now; the answer as compact JSON, or the check's error text.
platform::Result<std::string> check_for_updates_json(platform::App& app);

}  // namespace tessel::updates
