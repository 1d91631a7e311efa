/*
 * Maps the records' enumerations to their JSON names by indexing the tables in records_names.h,
 * finds a tray action by its name, and writes the compact JSON the shell sends to the daemon.
 * String escaping is left to platform::json::append_string, and the action body is built from the
 * quoted action name.
 */
#include "src/records.h"

#include <array>

#include "platform/formats/json_text.h"
#include "src/records_names.h"

namespace tessel {

// Indexes the table by the enumerator's value, so the table order must match the declaration
// order: Tone::Attention is 1, giving "attention".
std::string_view name(Tone value) {
  return records::kToneNames[static_cast<std::size_t>(value)];
}
std::string_view name(WindowLayout value) {
  return records::kLayoutNames[static_cast<std::size_t>(value)];
}
std::string_view name(LaunchedBy value) {
  return records::kLaunchedByNames[static_cast<std::size_t>(value)];
}
std::string_view name(TrayAction value) {
  return records::kActionNames[static_cast<std::size_t>(value.value())];
}
std::string_view name(TrayItem::Kind value) {
  return records::kKindNames[static_cast<std::size_t>(value)];
}

// Linear scan where the matching index becomes the value: "pair" is found at 2, giving
// TrayAction::Pair.
std::optional<TrayAction> TrayAction::from_name(std::string_view name) {
  for (std::size_t i = 0; i < records::kActionNames.size(); ++i) {
    if (records::kActionNames[i] == name) return TrayAction(static_cast<Value>(i));
  }
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view text) {
  platform::json::append_string(out, text);
}

// Each optional is written as its value or as null: start_with_windows true with no app_update
// gives {"startWithWindows":true,"appUpdate":null}.
std::string write_desktop_report(const DesktopReport& report) {
  std::string out = "{\"startWithWindows\":";
  if (report.start_with_windows) {
    out += *report.start_with_windows ? "true" : "false";
  } else {
    out += "null";
  }
  out += ",\"appUpdate\":";
  if (report.app_update) {
    append_json_string(out, *report.app_update);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string write_tray_action(TrayAction action) {
  std::string out;
  append_json_string(out, name(action));
  return out;
}

std::string write_action_body(TrayAction action) {
  return "{\"action\":" + write_tray_action(action) + "}";
}

}  // namespace tessel
