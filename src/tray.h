#pragma once
// The one tray icon: created once, redrawn from whatever view the daemon describes, and turned into
// tray actions when the user clicks it or a menu entry.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "src/locked.h"
#include "src/records.h"

namespace tessel {

namespace tray {

struct Tray {
  std::shared_ptr<platform::TrayIcon> icon;
  Locked<std::optional<TrayView>> applied;  // the view last recorded as drawn
};

platform::Result<std::shared_ptr<Tray>> create(platform::App& app);
// Draws only what differs from the view last recorded; whole draws are serialised by `applied`.
platform::Status apply_view(Tray& tray, platform::App& app, const TrayView& view);
TrayView offline_view();
// The built-in images, decoded; one that doesn't decode ends the program (App::panic).
platform::Image tray_image(platform::App& app, Tone tone);
platform::Image status_dot(platform::App& app, Tone tone);
// The menu entry id of an item: its position, ":" and its action's name.
std::string menu_id(std::size_t position, const TrayItem& item);

}  // namespace tray

// Both lists have the same length; true when every pair at the same index is equal.
bool tray_items_equal(const std::vector<TrayItem>& a, const std::vector<TrayItem>& b);

namespace shell {
void on_tray_menu_event(platform::App& app, const std::string& id);
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);
// The menu is about to show: when it offers to open the window, the window is expected.
void on_tray_menu_opening(platform::App& app);
void spawn_tray_action(platform::App& app, TrayAction action);
}  // namespace shell

}  // namespace tessel
