// A page's call as the program receives it from the web-view process: checked against the capability with
// the window's label and the page's address before anything runs; the framework's window commands run here,
// the program's go to its dispatcher, and every call is answered.

#include <gmock/gmock.h>

#include "config/app_context.h"
#include "platform/fake/fake_app.h"
#include "platform/webview/page_calls.h"

namespace platform::webview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fake app with one window labelled main on the daemon's page, and an invoke handler that logs
// each call as its command plus argument JSON, runs on_invoke if set, and answers 42.
class PageCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSettings s;
    s.label = "main";
    s.url = "http://127.0.0.1:7000/";
    window = *app.build_window(s);
    hooks.invoke_handler = [this](App&, Invoke& call) {
      invoked.push_back(call.command + " " + call.args.dump());
      EXPECT_EQ(call.webview->label(), "main");
      if (on_invoke) on_invoke(call);
      // Answering 42 and returning true lets a test tell a dispatcher answer from the null answer
      // of the framework's own window commands.
      call.respond(nlohmann::json(42));
      return true;
    };
    // Forgets the calls made while building the window, so app.calls() holds only what later
    // dispatches do.
    app.clear_calls();
  }

  // The answer to `call`, which must come exactly once.
  Result<nlohmann::json> dispatch(protocol::PageCall call, std::shared_ptr<Window> from = nullptr) {
    // Every answer is collected; anything but exactly one fails the check, and none still yields
    // an error value for the test to compare.
    std::vector<Result<nlohmann::json>> answers;
    dispatch_page_call(app, hooks, from ? from : window, call,
                       [&](Result<nlohmann::json> answer) { answers.push_back(std::move(answer)); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Result<nlohmann::json>(err("no answer")) : answers.front();
  }

  // Call number 1 from window main on the daemon's page with empty-object arguments unless given
  // others; arguments travel as JSON text.
  static protocol::PageCall call(std::string command, std::string page = "http://127.0.0.1:7000/",
                                 std::string label = "main", std::string args = "{}") {
    return protocol::PageCall{1, std::move(label), std::move(command), std::move(args), std::move(page)};
  }

  fake::FakeApp app{std::make_shared<fake::ManualTime>(), config::build_context()};
  AppHooks hooks;
  std::shared_ptr<Window> window;
  std::vector<std::string> invoked;
  std::function<void(Invoke&)> on_invoke;
};

TEST_F(PageCallsTest, ThePagesOfTheDaemonsHostAndTheLocalOriginReachTheDispatcherWithTheirArguments) {
  for (std::string page :
       {"http://127.0.0.1:7000/", "http://127.0.0.1:1/other-port", "tessel://localhost/"}) {
    SCOPED_TRACE(page);
    auto answer = dispatch(call("set_start_with_windows", page, "main", R"({"enabled":true})"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, 42);
  }
  EXPECT_THAT(invoked, ElementsAre(R"(set_start_with_windows {"enabled":true})",
                                   R"(set_start_with_windows {"enabled":true})",
                                   R"(set_start_with_windows {"enabled":true})"));
}

// The window lives in another process, which may have stopped answering: the calling page's address is the
// one reported with the call, and only the command's own operations go to the window.
TEST_F(PageCallsTest, TheCallingWebViewsAddressIsThePagesOwnAndReadingItAsksTheWindowNothing) {
  // Reading the address from the window would fail and the fake window shows another address, so
  // the expected value can only come from the page address carried in the call.
  app.fail("webview_url", "runtime error: the web view's process stopped answering");
  app.window->current_url = "http://127.0.0.1:7000/somewhere-else";
  on_invoke = [](Invoke& call) {
    auto address = call.webview->url();
    ASSERT_TRUE(address.ok()) << address.error();
    EXPECT_EQ(*address, "http://127.0.0.1:7000/pairing?step=2");
    EXPECT_TRUE(call.webview->minimize().ok());
  };
  ASSERT_TRUE(dispatch(call("window_minimize", "http://127.0.0.1:7000/pairing?step=2")).ok());
  EXPECT_THAT(invoked, ElementsAre("window_minimize {}"));
  // Only minimize reached the window: reading the address made no window call.
  EXPECT_THAT(app.calls(), ElementsAre("minimize"));
  EXPECT_TRUE(app.window->minimized);
}

TEST_F(PageCallsTest, CallsTheCapabilityDoesNotGrantAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string name;
    protocol::PageCall call;
  };
  // Each case breaks one condition: scheme, host, address form, window label, or a command the
  // capability lacks; all give the same ACL text.
  for (const auto& c : {
           Case{"OtherSite", call("update_status", "https://example.com/")},
           Case{"Localhost", call("update_status", "http://localhost:7000/")},
           Case{"OtherLoopback", call("update_status", "http://127.0.0.2:7000/")},
           Case{"Https", call("update_status", "https://127.0.0.1:7000/")},
           Case{"PageNotAnAddress", call("update_status", "not an address")},
           Case{"OtherWindow", call("update_status", "http://127.0.0.1:7000/", "other")},
           Case{"FrameworkCommand", call("plugin:event|listen")},
           Case{"UnknownCommand", call("not_a_command")},
       }) {
    SCOPED_TRACE(c.name);
    auto answer = dispatch(c.call);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Command " + c.call.command + " not allowed by ACL");
  }
  // Refused calls reach neither the dispatcher nor the window.
  EXPECT_THAT(invoked, IsEmpty());
  EXPECT_THAT(app.calls(), IsEmpty());
}

TEST_F(PageCallsTest, TheFrameworksWindowCommandsRunOnTheCallingWindow) {
  struct Case {
    std::string name;
    std::string command;
    bool maximized, maximizable;
    std::vector<std::string> calls;
  };
  // The toggle asks is_maximized first: a maximized window is unmaximized; otherwise
  // is_maximizable decides, and a fixed-size window is left alone.
  for (const auto& c : {
           Case{"Drag", "plugin:window|start_dragging", false, true, {"start_dragging"}},
           Case{"ToggleMaximized",
                "plugin:window|internal_toggle_maximize",
                true,
                true,
                {"is_maximized", "unmaximize"}},
           Case{"ToggleNormal",
                "plugin:window|internal_toggle_maximize",
                false,
                true,
                {"is_maximized", "is_maximizable", "maximize"}},
           Case{"ToggleFixedSize",
                "plugin:window|internal_toggle_maximize",
                false,
                false,
                {"is_maximized", "is_maximizable"}},
       }) {
    SCOPED_TRACE(c.name);
    app.window->maximized = c.maximized;
    app.window->maximizable = c.maximizable;
    // Cleared per case so each compares only its own window calls.
    app.clear_calls();
    auto answer = dispatch(call(c.command, "http://127.0.0.1:1/any-port"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Framework window commands answer null and never reach the dispatcher, as the check after the
    // loop confirms.
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(app.calls(), c.calls);
  }
  EXPECT_THAT(invoked, IsEmpty());
}

TEST_F(PageCallsTest, AnAllowedCallStillFailsWithoutItsWindowArgumentsOrCommand) {
  // The command is allowed, so the failure comes from its arguments, an unclosed brace, and names
  // the command; the dispatcher is not called.
  EXPECT_EQ(dispatch(call("update_status", "http://127.0.0.1:7000/", "main", "{")).error(),
            "invalid args for command `update_status`: the arguments are not JSON");
  // Without an invoke handler an allowed program command has nowhere to go and is reported not
  // found.
  hooks.invoke_handler = nullptr;
  EXPECT_EQ(dispatch(call("update_status")).error(), "Command update_status not found");
  EXPECT_THAT(invoked, IsEmpty());

  // Calls dispatch_page_call directly because dispatch() swaps a null window for the fixture's
  // window; a call whose window is gone is still answered once, with an error.
  std::vector<Result<nlohmann::json>> answers;
  dispatch_page_call(app, hooks, nullptr, call("update_status"),
                     [&](Result<nlohmann::json> a) { answers.push_back(std::move(a)); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error(), "runtime error: the window no longer exists");
}

}  // namespace
}  // namespace platform::webview
