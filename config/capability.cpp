#include "config/capability.h"

#include <algorithm>

namespace config {

namespace webview = platform::webview;

namespace {
std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}
}  // namespace

const std::vector<std::string>& page_commands() {
  static const std::vector<std::string> commands = {
      "check_for_updates", "get_start_with_windows", "restart_to_update", "set_start_with_windows",
      "update_status",     "window_close",           "window_minimize",   "window_toggle_maximize",
  };
  return commands;
}

webview::PermissionManifest app_manifest() {
  webview::PermissionManifest manifest{"__app__", {}};
  for (const auto& command : page_commands()) {
    auto id = "allow-" + hyphenated(command);
    manifest.permissions[id] = {id, {command}, {}};
  }
  for (const auto& command : page_commands()) {
    auto id = "deny-" + hyphenated(command);
    manifest.permissions[id] = {id, {}, {command}};
  }
  return manifest;
}

webview::Capability build_capability() {
  webview::Capability capability;
  auto manifest = app_manifest();
  capability.manifests[manifest.name] = std::move(manifest);
  std::vector<std::string> granted = page_commands();
  granted.push_back(webview::kStartDraggingCommand);
  granted.push_back(webview::kToggleMaximizeCommand);
  std::sort(granted.begin(), granted.end());
  for (const auto& command : granted) {
    webview::ResolvedGrant local{{"main"}, {}, true, {}};
    webview::ResolvedGrant remote{{"main"}, {}, false, {"http", "127.0.0.1", "*", "/*"}};
    capability.grants[command] = {local, remote};
  }
  return capability;
}

}  // namespace config
