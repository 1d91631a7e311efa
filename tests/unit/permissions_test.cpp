#include <gtest/gtest.h>

#include "config/capability.h"
#include "platform/formats/url.h"
#include "platform/webview/permissions.h"

namespace {

using platform::webview::kStartDraggingCommand;
using platform::webview::kToggleMaximizeCommand;

// Built once on first use and shared by every test; the denial test works on a copy, so the shared
// capability stays without denials.
const platform::webview::Capability& capability() {
  static const platform::webview::Capability built = config::build_capability();
  return built;
}

// The program's page commands plus the two framework window commands; the grant test expects ten
// in all.
std::vector<std::string> our_commands() {
  auto commands = config::page_commands();
  commands.push_back(kStartDraggingCommand);
  commands.push_back(kToggleMaximizeCommand);
  return commands;
}

// Commands of the framework and its facilities, and names that only look like ours.
const std::vector<std::string> kOtherCommands = {
    "plugin:event|listen",
    "plugin:path|resolve_directory",
    "plugin:dialog|open",
    "plugin:notification|notify",
    "plugin:opener|open_url",
    "plugin:updater|check",
    "plugin:window|close",
    "plugin:window|minimize",
    "WINDOW_CLOSE",
    "window_close ",
    "window-close",
    "",
    std::string("check_for_updates\0x", 19),
};

// local is given to the check apart from the address, so a local-scheme page not reported local is
// refused.
struct Case {
  const char* name;
  const char* window;
  const char* page;
  bool local;
  bool allowed;  // for every command of ours; other commands are always refused
};

bool allows(const std::string& command, const Case& c) {
  auto page = platform::url::parse(c.page);
  EXPECT_TRUE(page.ok()) << c.page;
  // The case's label is passed both as the window label and as the web-view label.
  return platform::webview::allows(capability(), command, c.window, c.window, *page, c.local);
}

TEST(PermissionCheck, OnlyTheMainWindowOnLocalOrLoopbackHttpPagesMayCallOurCommands) {
  const Case cases[] = {
      {"daemon page", "main", "http://127.0.0.1:7000/dashboard", false, true},
      {"any port", "main", "http://127.0.0.1:1/", false, true},
      {"default port", "main", "http://127.0.0.1/", false, true},
      {"explicit default port", "main", "http://127.0.0.1:80/x", false, true},
      {"any path, query and fragment", "main", "http://127.0.0.1:65535/a/b/c?x=1#top", false, true},
      {"hex form of the same address", "main", "http://0x7f.0.0.1:7000/", false, true},
      {"own local page", "main", "tessel://localhost/", true, true},
      {"own local page, any path", "main", "tessel://localhost/settings/x", true, true},
      {"https", "main", "https://127.0.0.1:7000/", false, false},
      {"localhost", "main", "http://localhost:7000/", false, false},
      {"another loopback address", "main", "http://127.0.0.2:7000/", false, false},
      {"IPv6 loopback", "main", "http://[::1]:7000/", false, false},
      {"outside site", "main", "https://example.com/", false, false},
      {"local scheme not reported local", "main", "tessel://localhost/", false, false},
      {"websocket scheme", "main", "ws://127.0.0.1:7000/", false, false},
      {"file", "main", "file:///tmp/page.html", false, false},
      {"other window", "settings", "http://127.0.0.1:7000/", false, false},
      {"other window, local page", "settings", "tessel://localhost/", true, false},
      {"label with main as prefix", "main2", "http://127.0.0.1:7000/", false, false},
      {"label in other case", "Main", "http://127.0.0.1:7000/", false, false},
      {"empty label", "", "http://127.0.0.1:7000/", false, false},
  };
  for (const auto& c : cases) {
    for (const auto& command : our_commands()) {
      EXPECT_EQ(allows(command, c), c.allowed) << c.name << ": " << command;
    }
    for (const auto& command : kOtherCommands) {
      EXPECT_FALSE(allows(command, c)) << c.name << ": " << command;
    }
  }
}

TEST(PermissionCheck, AnExplicitDenialWinsOverAGrant) {
  auto denying = capability();
  // The denial is for window main on the local page: from the remote page the same command stays
  // allowed, and another command on the local page is unaffected.
  denying.denied["window_close"] = {platform::webview::ResolvedGrant{{"main"}, {}, true, {}}};
  auto local = platform::url::parse("tessel://localhost/");
  auto remote = platform::url::parse("http://127.0.0.1:7000/");
  EXPECT_FALSE(platform::webview::allows(denying, "window_close", "main", "main", *local, true));
  EXPECT_TRUE(platform::webview::allows(denying, "window_close", "main", "main", *remote, false));
  EXPECT_TRUE(platform::webview::allows(denying, "window_minimize", "main", "main", *local, true));
}

TEST(PermissionData, ManifestHasAnAllowingAndADenyingPermissionPerPageCommand) {
  auto manifest = config::app_manifest();
  // Sixteen permissions: an allow- and a deny- permission for each of the eight commands below.
  ASSERT_EQ(manifest.permissions.size(), 16u);
  const std::pair<const char*, const char*> expected[] = {
      {"check_for_updates", "check-for-updates"}, {"get_start_with_windows", "get-start-with-windows"},
      {"restart_to_update", "restart-to-update"}, {"set_start_with_windows", "set-start-with-windows"},
      {"update_status", "update-status"},         {"window_close", "window-close"},
      {"window_minimize", "window-minimize"},     {"window_toggle_maximize", "window-toggle-maximize"},
  };
  for (const auto& [command, id] : expected) {
    // Ids are the command name with hyphens for underscores, prefixed allow- or deny-; each lists
    // its one command on its own side only.
    const auto& allow = manifest.permissions.at(std::string("allow-") + id);
    EXPECT_EQ(allow.allow, std::vector<std::string>{command});
    EXPECT_TRUE(allow.deny.empty());
    const auto& deny = manifest.permissions.at(std::string("deny-") + id);
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{command});
  }
}

TEST(PermissionData, TenCommandsWithALocalThenARemoteGrantForTheMainWindowAndNothingDenied) {
  const auto& c = capability();
  EXPECT_TRUE(c.denied.empty());
  ASSERT_EQ(c.grants.size(), 10u);
  for (const auto& command : our_commands()) {
    ASSERT_TRUE(c.grants.count(command)) << command;
    const auto& grants = c.grants.at(command);
    // Exactly two grants per command, the local one first, then one for http on 127.0.0.1.
    ASSERT_EQ(grants.size(), 2u) << command;
    EXPECT_TRUE(grants[0].local);
    EXPECT_FALSE(grants[1].local);
    EXPECT_EQ(grants[1].remote.scheme, "http");
    EXPECT_EQ(grants[1].remote.host, "127.0.0.1");
    // Port and path are wildcards, matching the first test, where any port and any path pass.
    EXPECT_EQ(grants[1].remote.port, "*");
    EXPECT_EQ(grants[1].remote.path, "/*");
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
}

// A star matches any run, empty included, and a question mark exactly one character; the pattern
// must cover the whole text, so main matches neither main2 nor mai, and an empty pattern matches
// only empty text.
TEST(Glob, MatchesStarsAndQuestionMarks) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "mai", false},  {"main", "", false},
      {"*", "", true},        {"*", "anything", true},  {"m*n", "main", true},   {"m*n", "mainx", false},
      {"m?in", "main", true}, {"m?in", "min", false},   {"*a*b", "xaxab", true}, {"*a*b", "xaxa", false},
      {"a**", "abc", true},   {"", "", true},           {"", "a", false},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(platform::webview::glob_matches(pattern, text), expected) << pattern << " vs " << text;
  }
}

}  // namespace
