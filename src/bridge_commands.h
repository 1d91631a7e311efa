#pragma once
// The eight page commands and their origin guard.

#include <optional>

#include "platform/app.h"

namespace tessel {

namespace bridge {
// Handles one page call; false when the name is none of the eight.
bool invoke_handler(platform::App& app, platform::Invoke& call);
}  // namespace bridge

// The calling page has the origin of the address the program last loaded into the main window.
bool is_daemon_page(platform::App& app, platform::Window& webview);

platform::Status window_close(platform::App& app, platform::Window& webview);
platform::Status window_minimize(platform::App& app, platform::Window& webview);
platform::Status window_toggle_maximize(platform::App& app, platform::Window& webview);
std::optional<bool> get_start_with_windows(platform::App& app, platform::Window& webview);
std::optional<bool> set_start_with_windows(platform::App& app, platform::Window& webview, bool enabled);
std::optional<nlohmann::json> update_status(platform::App& app, platform::Window& webview);
platform::Status restart_to_update(platform::App& app, platform::Window& webview);
platform::Result<nlohmann::json> check_for_updates(platform::App& app, platform::Window& webview);

}  // namespace tessel
