#pragma once
// The records the shell and the daemon exchange, and their JSON form in both directions: "daemon.json",
// the health answer, the data of a "state" event (read), the desktop report and an action post (written).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessel {

enum class Tone { Online, Attention, Offline };
enum class WindowLayout { Pairing, Status };
enum class LaunchedBy { Desktop, Cli };

// What choosing a tray entry does. A class so that it can be read from a menu item id (from_name).
class TrayAction {
 public:
  enum Value {
    OpenTessel,
    OpenDashboard,
    Pair,
    TogglePause,
    ToggleStartWithWindows,
    UpdateHost,
    RestartToUpdate,
    Quit
  };

  constexpr TrayAction(Value value) : value_(value) {}  // implicit: TrayAction a = TrayAction::Quit;

  // The action whose JSON name is exactly `name` (case-sensitive, no trimming); none for anything else.
  static std::optional<TrayAction> from_name(std::string_view name);

  constexpr Value value() const { return value_; }
  constexpr bool operator==(const TrayAction&) const = default;

 private:
  Value value_;
};

struct DaemonFile {
  std::uint32_t pid = 0;
  std::string url;
  bool operator==(const DaemonFile&) const = default;
};

struct Health {
  std::uint32_t pid = 0;
  LaunchedBy launched_by = LaunchedBy::Desktop;
  bool operator==(const Health&) const = default;
};

struct WindowSpec {
  WindowLayout layout = WindowLayout::Pairing;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool resizable = false;
  bool operator==(const WindowSpec&) const = default;
};

// One menu entry. A separator uses only `kind`; `checked` is meaningful for a checkbox; a checkbox
// always has an `action`.
struct TrayItem {
  enum class Kind { Separator, Normal, Checkbox };
  Kind kind = Kind::Separator;
  std::string label;
  bool enabled = false;
  bool checked = false;
  std::optional<TrayAction> action;
  std::optional<Tone> icon;
  bool operator==(const TrayItem&) const = default;
};

struct TrayView {
  Tone tone = Tone::Offline;
  std::string tooltip;
  std::vector<TrayItem> items;
  bool operator==(const TrayView&) const = default;
};

struct DesktopView {
  TrayView tray;
  std::optional<WindowSpec> window;
  std::optional<std::string> dashboard_url;
  std::uint32_t sessions_running = 0;
  bool operator==(const DesktopView&) const = default;
};

struct StateSnapshot {
  LaunchedBy launched_by = LaunchedBy::Desktop;
  std::optional<DesktopView> desktop;
  bool operator==(const StateSnapshot&) const = default;
};

// The shell's own state as sent to the daemon; none means unknown (start with Windows) or no pending
// update.
struct DesktopReport {
  std::optional<bool> start_with_windows;
  std::optional<std::string> app_update;
  bool operator==(const DesktopReport&) const = default;
};

// JSON names of the enumerations ("online", "pairing", "desktop", "openTessel", "separator", ...).
std::string_view name(Tone value);
std::string_view name(WindowLayout value);
std::string_view name(LaunchedBy value);
std::string_view name(TrayAction value);
std::string_view name(TrayItem::Kind value);

// Readers of whole documents: one JSON value, white space around it, nothing else. On failure the error
// text says what was wrong and where ("missing field `pid` at line 1 column 20"); nothing of a failed
// document is used.
platform::Result<DaemonFile> read_daemon_file(std::string_view json);
platform::Result<Health> read_health(std::string_view json);
platform::Result<StateSnapshot> read_state_snapshot(std::string_view json);

// Compact writers: no white space, members in fixed order.
std::string write_desktop_report(const DesktopReport& report);  // {"startWithWindows":…,"appUpdate":…}
std::string write_tray_action(TrayAction action);               // "pair", quotes included
std::string write_action_body(TrayAction action);               // {"action":"pair"}

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, \b \f \n \r \t, other
// control characters as \u00XX, everything else as its bytes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessel
