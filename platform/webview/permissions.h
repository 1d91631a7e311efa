#pragma once
// The permission model of page calls: which window and which pages may call which native commands, and the
// check made before any page call reaches a command. The program's configuration fills it in once at
// start (config/capability.h); read-only after.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {
class Url;
}

namespace platform::webview {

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

struct Capability {
  std::map<std::string, PermissionManifest> manifests;       // by manifest name
  std::map<std::string, std::vector<ResolvedGrant>> grants;  // by command name, in name order
  std::map<std::string, std::vector<ResolvedGrant>> denied;  // empty
};

// The check made before any page call reaches a command: a grant of `command` must match the calling
// window's (or web view's) label and the calling page, which is either the program's own local origin
// or an address the grant's remote pattern matches. An explicit denial wins over every grant.
bool allows(const Capability& capability, std::string_view command, std::string_view window_label,
            std::string_view webview_label, const platform::url::Url& page, bool is_local_origin);

// Glob over labels: "*" any run of characters, "?" any one character, everything else itself.
bool glob_matches(std::string_view pattern, std::string_view text);
bool url_pattern_matches(const UrlPattern& pattern, const platform::url::Url& page);

}  // namespace platform::webview
