#pragma once
// Which window and which pages may call which native commands. Built once at start, read-only after.

#include <map>
#include <string>
#include <vector>

namespace config {

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string name;
  std::map<std::string, CommandPermission> permissions;  // by identifier
};

// A remote grant's address pattern: scheme and host must match exactly, "*" port means any port
// (also the default one), "/*" path means any path.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;  // "*" for any
  std::string path;  // "/*" for any
};

struct ResolvedGrant {
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  bool local = true;                  // the program's own origin; otherwise `remote` applies
  UrlPattern remote;
};

// The framework's own window commands that the drag-region support calls.
inline constexpr const char* kStartDraggingCommand = "plugin:window|start_dragging";
inline constexpr const char* kToggleMaximizeCommand = "plugin:window|internal_toggle_maximize";

// The eight page commands of the program, in the order of its manifest.
const std::vector<std::string>& page_commands();

struct Capability {
  std::map<std::string, PermissionManifest> manifests;       // by manifest name
  std::map<std::string, std::vector<ResolvedGrant>> grants;  // by command name, in name order
  std::map<std::string, std::vector<ResolvedGrant>> denied;  // empty
};

PermissionManifest app_manifest();
Capability build_capability();

}  // namespace config
