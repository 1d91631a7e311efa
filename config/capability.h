#pragma once
// The program's own capability: its page commands, their manifest and the grants its main window has
// (the permission model and its check are the platform's, platform/webview/permissions.h).

#include <string>
#include <vector>

#include "platform/webview/permissions.h"

namespace config {

// The eight page commands of the program, in the order of its manifest.
const std::vector<std::string>& page_commands();

platform::webview::PermissionManifest app_manifest();
platform::webview::Capability build_capability();

}  // namespace config
