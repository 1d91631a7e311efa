/*
 * Turns TrayViews into the tray icon's image, tooltip and menu, and turns clicks back into tray
 * actions. create registers callbacks that route menu choices, icon clicks and menu openings to
 * the shell handlers below. apply_view compares each view with the one recorded in Tray::applied
 * and sets only the parts that changed. Menu ids from menu_id carry the action's name after a
 * colon, which is all on_tray_menu_event reads back, and each chosen action runs on its own
 * runtime task.
 */
#include "src/tray.h"

#include <algorithm>

#include "src/shell.h"
#include "src/tray_actions.h"
#include "src/window.h"

namespace tessel {

namespace tray::images {
extern const std::uint8_t tray_online_png[], tray_attention_png[], tray_offline_png[];
extern const std::size_t tray_online_png_size, tray_attention_png_size, tray_offline_png_size;
extern const std::uint8_t dot_online_png[], dot_attention_png[], dot_offline_png[];
extern const std::size_t dot_online_png_size, dot_attention_png_size, dot_offline_png_size;
}  // namespace tray::images

namespace tray {

namespace {

struct Png {
  const std::uint8_t* data;
  // Held by reference, so the extern size is read at each decode rather than copied when the table
  // is built.
  const std::size_t& size;
};

// The built-in images by kind (tray image, status dot) and tone, in the order of `Tone`.
const Png kImages[2][3] = {
    {{images::tray_online_png, images::tray_online_png_size},
     {images::tray_attention_png, images::tray_attention_png_size},
     {images::tray_offline_png, images::tray_offline_png_size}},
    {{images::dot_online_png, images::dot_online_png_size},
     {images::dot_attention_png, images::dot_attention_png_size},
     {images::dot_offline_png, images::dot_offline_png_size}},
};

// Decoded at each use. The images are part of the program, so one that doesn't decode is a defect
// of the program and ends it; `what` names the image.
platform::Image decode(platform::App& app, int kind, Tone tone, const char* what) {
  const Png& png = kImages[kind][static_cast<int>(tone)];
  // The embedded bytes are copied into a fresh vector on every call. kind 0 selects the tray image
  // and kind 1 the status dot.
  auto image = app.decode_png(std::vector<std::uint8_t>(png.data, png.data + png.size));
  if (!image)
    app.panic(std::string(what) + " (" + std::string(name(tone)) + ") doesn't decode: " + image.error());
  return std::move(*image);
}

platform::Menu build_menu(platform::App& app, const std::vector<TrayItem>& items) {
  platform::Menu menu;
  // Separators get no id, label or enabled state. Each other entry's id includes its position, so
  // two entries with the same action still get distinct ids.
  for (std::size_t position = 0; position < items.size(); ++position) {
    const auto& item = items[position];
    platform::MenuEntry entry;
    switch (item.kind) {
      case TrayItem::Kind::Separator:
        entry.kind = platform::MenuEntry::Kind::Separator;
        break;
      case TrayItem::Kind::Normal:
        entry.kind = platform::MenuEntry::Kind::Text;
        // Only Normal items show their icon, as a status dot decoded on each build. A Checkbox's
        // icon is ignored.
        if (item.icon) entry.image = status_dot(app, *item.icon);
        break;
      case TrayItem::Kind::Checkbox:
        entry.kind = platform::MenuEntry::Kind::Check;
        entry.checked = item.checked;
        break;
    }
    if (entry.kind != platform::MenuEntry::Kind::Separator) {
      entry.id = menu_id(position, item);
      entry.label = item.label;
      entry.enabled = item.enabled;
    }
    menu.entries.push_back(std::move(entry));
  }
  return menu;
}

}  // namespace

platform::Image tray_image(platform::App& app, Tone tone) {
  return decode(app, 0, tone, "a tray icon");
}

platform::Image status_dot(platform::App& app, Tone tone) {
  return decode(app, 1, tone, "a status dot");
}

// Position 3 with no action gives "3:". With an action it gives "3:" followed by that action's
// name.
std::string menu_id(std::size_t position, const TrayItem& item) {
  std::string id = std::to_string(position) + ":";
  if (item.action) id += name(*item.action);
  return id;
}

platform::Result<std::shared_ptr<Tray>> create(platform::App& app) {
  platform::TrayIconSettings settings;
  settings.id = "tessel";
  settings.image = tray_image(app, Tone::Offline);
  settings.tooltip = "Corvane Tessel";
  settings.menu_on_left_click = false;
  // The callbacks hold app by reference, so app must outlive the icon.
  settings.on_menu_event = [&app](const std::string& id) { shell::on_tray_menu_event(app, id); };
  settings.on_icon_event = [&app](const platform::TrayIconEvent& e) { shell::on_tray_icon_event(app, e); };
  settings.on_menu_opening = [&app] { shell::on_tray_menu_opening(app); };
  settings.on_host_change = [&app](const std::string& what) {
    // A host-change message is logged only once Shell state exists; before that it is dropped.
    if (auto shell = app.state<Shell>()) shell->log(what);
  };
  auto icon = app.create_tray_icon(std::move(settings));
  if (!icon) return std::move(icon).take_error();
  auto tray = std::make_shared<Tray>();
  tray->icon = std::move(*icon);
  return tray;
}

platform::Status apply_view(Tray& tray, platform::App& app, const TrayView& view) {
  return tray.applied.with([&](std::optional<TrayView>& applied) -> platform::Status {
    // Sizes are compared first because tray_items_equal only walks the shorter list.
    bool same_items =
        applied && applied->items.size() == view.items.size() && tray_items_equal(applied->items, view.items);
    if (applied && applied->tone == view.tone && applied->tooltip == view.tooltip && same_items) return {};
    // Recorded before drawing: a failed step leaves the new view counted as drawn.
    auto previous = std::exchange(applied, view);

    // With no previous view every part is drawn. Otherwise only the image, tooltip or menu that
    // changed is set, in that order, and the first failure stops the rest.
    if (!previous || previous->tone != view.tone) {
      if (auto s = tray.icon->set_image(tray_image(app, view.tone)); !s) return s;
    }
    if (!previous || previous->tooltip != view.tooltip) {
      if (auto s = tray.icon->set_tooltip(view.tooltip); !s) return s;
    }
    if (same_items) return {};
    return tray.icon->set_menu(build_menu(app, view.items));
  });
}

TrayView offline_view() {
  TrayView view{Tone::Offline, "Corvane Tessel \u00b7 not answering", {}};
  view.items.push_back(
      {TrayItem::Kind::Normal, "Corvane Tessel not answering", false, false, std::nullopt, Tone::Offline});
  view.items.push_back(
      {TrayItem::Kind::Normal, "Reconnecting\u2026", false, false, std::nullopt, std::nullopt});
  view.items.push_back({TrayItem::Kind::Separator, "", false, false, std::nullopt, std::nullopt});
  // Of the offline entries, only Quit carries an action; the others only show status.
  view.items.push_back({TrayItem::Kind::Normal, "Quit", true, false, TrayAction::Quit, std::nullopt});
  return view;
}

}  // namespace tray

bool tray_items_equal(const std::vector<TrayItem>& a, const std::vector<TrayItem>& b) {
  // Normal items are compared without `checked`, and Checkbox items without `icon`, which matches
  // what build_menu draws for each kind.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.kind != y.kind) return false;
    switch (x.kind) {
      case TrayItem::Kind::Separator:
        break;  // a separator carries nothing else worth comparing
      case TrayItem::Kind::Normal:
        if (x.label != y.label || x.enabled != y.enabled || x.action != y.action || x.icon != y.icon)
          return false;
        break;
      case TrayItem::Kind::Checkbox:
        if (x.label != y.label || x.enabled != y.enabled || x.checked != y.checked || x.action != y.action)
          return false;
        break;
    }
  }
  return true;
}

namespace shell {

void on_tray_menu_event(platform::App& app, const std::string& id) {
  auto colon = id.find(':');
  // Only the text after the first colon matters. An id without a colon, or with an unknown action
  // name, does nothing.
  if (colon == std::string::npos) return;
  auto action = TrayAction::from_name(std::string_view(id).substr(colon + 1));
  if (!action) return;
  spawn_tray_action(app, *action);
}

void on_tray_menu_opening(platform::App& app) {
  auto shell = app.state<Shell>();
  if (!shell || !shell->current_attachment()) return;  // no window opens without the daemon
  auto desktop = shell->current_desktop();
  if (!desktop) return;
  // Only enabled entries that open the window count, since a disabled OpenTessel or Pair can't be
  // chosen.
  bool offers_window = std::any_of(desktop->tray.items.begin(), desktop->tray.items.end(), [](const TrayItem& item) {
    return item.enabled && item.action &&
           (*item.action == TrayAction::OpenTessel || *item.action == TrayAction::Pair);
  });
  if (offers_window) window::expect(app, window::kMenuChoiceWait);
}

void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event) {
  // Acts on the left button's release, not its press. create sets menu_on_left_click to false, so
  // the left click reaches this handler.
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Up) {
    spawn_tray_action(app, TrayAction::OpenTessel);
  }
}

void spawn_tray_action(platform::App& app, TrayAction action) {
  // The handler runs as a runtime task named after the action, holding app by reference and a copy
  // of action, so the tray callback doesn't wait for it.
  app.runtime().spawn(std::string(name(action)),
                      [&app, action] { handle_tray_action(app, action); });
}

}  // namespace shell

}  // namespace tessel
