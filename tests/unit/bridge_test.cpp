/*
 * Tests bridge::invoke_handler, which receives the page's calls, against the fake shell from
 * ShellFixture. Each call wraps the command in an Invoke whose callback records the answer, runs
 * the handler, and then waits for the runtime to go idle, so that an asynchronous command has
 * answered before its result is read. The tests show that only eight names are taken, and that a
 * page whose origin differs from the stored daemon address gets null from most commands and an
 * error from check_for_updates, with nothing acted on. A failure or a throw is still answered
 * exactly once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/bridge_commands.h"
#include "tests/support/shell_fixture.h"

namespace tessel {
namespace {

using nlohmann::json;

// The stored daemon address; a page on its origin counts as Tessel's own.
constexpr char kDaemon[] = "http://127.0.0.1:7000";

// The main window on the fake showing `page`, with the daemon's address stored as the program's.
class BridgeTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The stored address and the page shown are set separately: url->set changes what the page is
    // compared with, and show changes the page itself.
    shell->window.url->set(kDaemon);
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url = std::string(kDaemon) + "/dashboard";
    ASSERT_TRUE(app->build_window(settings).ok());
    // Calls made while building the window are cleared, so each test sees only the calls it
    // caused.
    app->clear_calls();
  }

  // Sets the address the fake window reports, which is all that the origin check reads.
  void show(const std::string& page) { app->window->current_url = page; }

  struct Answer {
    bool handled = false;
    bool answered = false;
    // Starts as a null value, so whether a call was answered is read from answered, not from
    // value.
    platform::Result<json> value = json(nullptr);
  };

  // One call as the layer delivers it; waits for the tasks of the asynchronous commands.
  Answer call(const std::string& command, json args = json::object()) {
    // Held by a shared pointer because the callback is copied into the Invoke and may run later
    // from a task.
    auto answer = std::make_shared<Answer>();
    platform::Invoke invoke{command, std::move(args), app->window, [answer](platform::Result<json> value) {
                              EXPECT_FALSE(answer->answered) << "answered twice";
                              answer->answered = true;
                              answer->value = std::move(value);
                            }};
    // handled is false when the handler does not take the name, and such a call must not be
    // answered either.
    answer->handled = bridge::invoke_handler(*app, invoke);
    // Without this wait an asynchronous command could still be running when its answer is read.
    app->runtime().wait_idle();
    return *answer;
  }

  void expect_value(const Answer& a, const json& expected) {
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.answered);
    ASSERT_TRUE(a.value.ok()) << a.value.error();
    EXPECT_EQ(*a.value, expected);
  }

  void expect_error(const Answer& a, const std::string& expected) {
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.answered);
    // On an unexpected success, the message prints the value that came instead.
    ASSERT_FALSE(a.value.ok()) << a.value->dump();
    EXPECT_EQ(a.value.error(), expected);
  }
};

TEST_F(BridgeTest, DaemonPageIsThePageWithTheStoredAddresssOrigin) {
  // Each case is the stored address, the page shown, and whether that page counts as the daemon's:
  // scheme, host and port must all match, a default port equals an omitted one, and an empty or
  // unparseable side never matches.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {kDaemon, "http://127.0.0.1:7000/selftest-page?x#y", true},
      {"http://127.0.0.1:7000/dashboard", "http://127.0.0.1:7000/", true},
      {"http://127.0.0.1", "http://127.0.0.1:80/", true},
      {kDaemon, "http://127.0.0.1:7001/", false},
      {kDaemon, "https://127.0.0.1:7000/", false},
      {kDaemon, "http://localhost:7000/", false},
      {kDaemon, "tessel://localhost/", false},
      {"tessel://localhost/", "tessel://localhost/", false},  // opaque origins of two parses differ
      {"", "http://127.0.0.1:7000/", false},
      {"not a url", "http://127.0.0.1:7000/", false},
      {kDaemon, "", false},
  };
  for (const auto& [stored, page, expected] : cases) {
    shell->window.url->set(stored);
    show(page);
    EXPECT_EQ(is_daemon_page(*app, *app->window), expected) << stored << " vs " << page;
  }
  shell->window.url->set(kDaemon);
  show(kDaemon);
  // When the page's address cannot be read, the page is not treated as the daemon's.
  app->fail("webview_url", "runtime error: the web view is gone");
  EXPECT_FALSE(is_daemon_page(*app, *app->window));
}

TEST_F(BridgeTest, OnlyTheEightNamesAreHandled) {
  // Names that are off by a space, a capital letter, a prefix or camel case are not taken.
  for (const char* name :
       {"window_close ", "Window_close", "plugin:window|start_dragging", "", "windowClose"}) {
    auto a = call(name);
    EXPECT_FALSE(a.handled) << name;
    EXPECT_FALSE(a.answered) << name;
  }
  // Names that are not taken never reach the fake shell.
  EXPECT_TRUE(app->calls().empty());
}

TEST_F(BridgeTest, EnabledThatIsNotABooleanIsAnArgumentErrorWhoeverCalls) {
  for (const char* page : {"http://127.0.0.1:7000/", "http://127.0.0.1:7001/"}) {
    show(page);
    // Both the daemon's page and a foreign page get the argument error, so this check comes before
    // the origin check.
    for (const json& args : {json::object(), json{{"enabled", "true"}}, json{{"enabled", 1}},
                             json{{"enabled", nullptr}}, json::array(), json(nullptr)}) {
      auto a = call("set_start_with_windows", args);
      ASSERT_TRUE(a.answered);
      ASSERT_FALSE(a.value.ok()) << page << " " << args.dump();
      EXPECT_NE(a.value.error().find("`enabled`"), std::string::npos) << a.value.error();
    }
  }
  // No malformed call reached either autostart operation.
  EXPECT_TRUE(app->calls_starting("enable_autostart").empty());
  EXPECT_TRUE(app->calls_starting("disable_autostart").empty());
}

TEST_F(BridgeTest, AnotherPageGetsNullFromEveryCommandAndNothingActs) {
  for (const char* page : {"http://127.0.0.1:7001/selftest-page", "tessel://localhost/"}) {
    show(page);
    for (const char* command : {"window_close", "window_minimize", "window_toggle_maximize",
                                "get_start_with_windows", "update_status", "restart_to_update"}) {
      expect_value(call(command), nullptr);
    }
    // Even with a valid argument, set_start_with_windows answers a foreign page with null.
    expect_value(call("set_start_with_windows", {{"enabled", true}}), nullptr);
    // check_for_updates is the one command that answers a foreign page with an error.
    expect_error(call("check_for_updates"), "Not Tessel's page");
  }
  // The origin check reads only the page's address.
  EXPECT_TRUE(app->calls().empty()) << ::testing::PrintToString(app->calls());
  EXPECT_FALSE(app->autostart);
  EXPECT_FALSE(app->window->closed);
}

TEST_F(BridgeTest, DaemonPageWindowButtonsAct) {
  show("http://127.0.0.1:7000/dashboard");
  expect_value(call("window_minimize"), nullptr);
  EXPECT_TRUE(app->window->minimized);

  expect_value(call("window_toggle_maximize"), nullptr);
  EXPECT_TRUE(app->window->maximized);
  expect_value(call("window_toggle_maximize"), nullptr);
  EXPECT_FALSE(app->window->maximized);

  app->window->maximizable = false;  // a window made from a non-resizable spec
  // A window that reports it cannot be maximized is left as it is, and the toggle still answers
  // null.
  expect_value(call("window_toggle_maximize"), nullptr);
  EXPECT_FALSE(app->window->maximized);

  expect_value(call("window_close"), nullptr);
  EXPECT_EQ(app->calls_starting("close").size(), 1u);
}

TEST_F(BridgeTest, ToggleMaximizeWhenQueriesOrOperationsFail) {
  show(kDaemon);
  app->fail("is_maximized", "runtime error: no answer");
  expect_value(call("window_toggle_maximize"), nullptr);  // counts as not maximized
  EXPECT_TRUE(app->window->maximized);

  app->window->maximized = false;
  // A failed maximizable query counts as not maximizable, so the window stays unmaximized.
  app->fail("is_maximizable", "runtime error: no answer");
  expect_value(call("window_toggle_maximize"), nullptr);
  EXPECT_FALSE(app->window->maximized);

  app->succeed("is_maximizable");
  app->fail("maximize", "runtime error: refused");
  // When the operation itself fails, its text is the command's error unchanged.
  expect_error(call("window_toggle_maximize"), "runtime error: refused");
  app->fail("minimize", "runtime error: refused");
  expect_error(call("window_minimize"), "runtime error: refused");
}

TEST_F(BridgeTest, DaemonPageReadsAndSetsStartWithTheDesktop) {
  show(kDaemon);
  expect_value(call("get_start_with_windows"), false);
  expect_value(call("set_start_with_windows", {{"enabled", true}}), true);
  EXPECT_TRUE(app->autostart);
  expect_value(call("get_start_with_windows"), true);

  // A change that fails answers the state as it reads afterwards, not an error.
  app->fail("disable_autostart", "permission denied");
  // The answer is true because the disable failed and the state read afterwards is still enabled.
  expect_value(call("set_start_with_windows", {{"enabled", false}}), true);
  EXPECT_NE(log().find("couldn't change Start with Windows: permission denied"), std::string::npos);

  app->fail("autostart_enabled", "unreadable");
  // An unreadable state answers null rather than an error.
  expect_value(call("get_start_with_windows"), nullptr);
}

TEST_F(BridgeTest, DaemonPageUpdateStatusAndCheckPassTheGuard) {
  show(kDaemon);
  auto status = call("update_status");
  ASSERT_TRUE(status.value.ok());
  // Either state is accepted; the test needs only the call to pass the origin check.
  EXPECT_TRUE(*status.value == json({{"state", "unavailable"}}) || *status.value == json({{"state", "idle"}}))
      << status.value->dump();
  auto check = call("check_for_updates");
  ASSERT_TRUE(check.answered);
  if (!check.value.ok()) {
    EXPECT_NE(check.value.error(), "Not Tessel's page");
  }
}

// Whatever fails inside a command, its call is answered, once: the page never waits for ever.
TEST_F(BridgeTest, ACommandThatThrowsIsAnsweredOnceWithTheFailure) {
  show(kDaemon);
  // Every command reads the page's address first, so making that read throw reaches each one of
  // them.
  app->raise("webview_url", "out of memory");
  for (const char* name :
       {"window_close", "window_minimize", "window_toggle_maximize", "get_start_with_windows",
        "set_start_with_windows", "update_status", "check_for_updates", "restart_to_update"}) {
    SCOPED_TRACE(name);
    // Every command gets the same arguments; commands that do not use enabled ignore it.
    auto answer = call(name, {{"enabled", true}});
    expect_error(answer, std::string("couldn't run ") + name + ": out of memory");
    EXPECT_THAT(log(), ::testing::HasSubstr(std::string("[app] couldn't run ") + name + ": out of memory\n"));
  }
  // A throw is logged and answered, and it must not end the program.
  EXPECT_EQ(app->exit_code(), std::nullopt);
}

// Arguments nested a million deep, as a page may send them: nothing recurses into them.
TEST_F(BridgeTest, ArgumentsNestedAMillionDeepAreAnsweredWithoutRecursingIntoThem) {
  const std::size_t levels = 1000000;
  // The page is foreign, so the test checks only that each call is answered despite the depth.
  show("https://example.com/");
  for (const char* name : {"set_start_with_windows", "check_for_updates", "restart_to_update"}) {
    SCOPED_TRACE(name);
    // A million opening brackets followed by a million closing ones give arrays nested a million
    // deep.
    auto deep = json::parse(std::string(levels, '[') + std::string(levels, ']'));
    auto answer = call(name, std::move(deep));
    EXPECT_TRUE(answer.answered);
  }
}

TEST_F(BridgeTest, RestartDeclinedByTheUserAnswersNullFromItsTask) {
  show(kDaemon);
  attach();
  // With this snapshot the restart asks the user first, as the single recorded ask call shows.
  shell->snapshot.set(testing::state_with(std::nullopt, LaunchedBy::Desktop, /*sessions=*/2));
  // The user declines, so the restart answers null and no exit code is set.
  app->ask_answer = false;
  expect_value(call("restart_to_update"), nullptr);
  EXPECT_EQ(app->calls_starting("ask ").size(), 1u);
  EXPECT_EQ(app->exit_code(), std::nullopt);
}

}  // namespace
}  // namespace tessel
