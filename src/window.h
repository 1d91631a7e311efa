#pragma once
// The one main window: a frameless window whose web view shows the daemon's own page. It only ever
// shows pages of the daemon's origin; every other address goes to the system browser.

#include <optional>
#include <string>

#include "platform/app.h"
#include "src/locked.h"
#include "src/records.h"

namespace tessel {

struct MainWindow;

namespace window {

inline constexpr const char* kLabel = "main";
// How long what was readied for a likely window is kept: from the tray's menu opening to the user's choice,
// and from the start to the first state with a window part.
inline constexpr platform::Duration kMenuChoiceWait = std::chrono::seconds(5);
inline constexpr platform::Duration kStartWait = std::chrono::seconds(10);

// The window is likely to be opened soon: while none is open, the platform gets ready for it (nothing is
// shown or loaded) and lets that go again when it has not been opened `within`.
void expect(platform::App& app, platform::Duration within);

platform::Status open(MainWindow& main, platform::App& app, const std::string& url, const WindowSpec& spec);
platform::Status navigate(MainWindow& main, platform::App& app, const std::string& url);
platform::Status apply_layout(MainWindow& main, platform::App& app, const WindowSpec& spec);
// The spec's sizes clamped to the logical work area of the window's monitor (or the primary one).
WindowSpec fit_to_monitor(platform::App& app, platform::Window* window, const WindowSpec& spec);
// Allow (true) a navigation of the main window, or hand it to the browser and refuse.
bool on_navigation(platform::App& app, const Locked<std::string>& stored_url, const std::string& target);
void on_new_window(platform::App& app, const Locked<std::string>& stored_url,
                   const platform::NewWindowRequest& request);
void open_in_browser(platform::App& app, const std::string& target);
// open_in_browser on a task of its own, so the caller never waits for the opener.
void open_in_browser_later(platform::App& app, const std::string& target);
platform::Status open_external(platform::App& app, const std::string& target);
bool is_web_page(const std::string& scheme);

}  // namespace window

}  // namespace tessel
