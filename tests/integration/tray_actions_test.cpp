/*
 * Tests shell::handle_tray_action and shell::stop_daemon against a ShellFixture whose app records
 * each platform call as a string and can be told to succeed, fail or answer a dialog a given way.
 * Actions that post go to a local TestServer attached through shell->attached. The others read
 * shell->snapshot, pending_update and supervisor. A reported error must show up twice: logged as
 * "[app] tray: ..." in daemon.log and shown in exactly one error box. The last test runs two stop
 * flows on threads and holds the first inside its install through the on_executable_path hook.
 */
#include "src/tray_actions.h"
#include "tests/support/pending_update.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "platform/net/http.h"
#include "src/api.h"
#include "src/supervise.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/test_server.h"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::closed_port;
using testsupport::Received;
using testsupport::TestServer;

constexpr const char* kSecondParagraph =
    "Unreal stops on this computer, and the editors using it lose their viewport until they pick another "
    "machine.";

class TrayActionTest : public ShellFixture {
 protected:
  // Waits for the runtime to go idle before resetting the server, so no task still running talks
  // to a destroyed server; the base teardown comes last.
  void TearDown() override {
    app->runtime().wait_idle();
    server.reset();
    ShellFixture::TearDown();
  }

  // Attaches to a local server that answers every action request with `status` and `body`.
  void attach_to_server(long status, std::string body) {
    // The handler captures status and body by value, so every request gets the same answer.
    // Calling this again replaces the previous server and re-attaches with the new URL and the
    // token "tok".
    server = std::make_unique<TestServer>(
        [status, body](const Received&, TestServer::Connection& c) { c.respond(status, body); });
    shell->attached.set(AttachedDaemon{server->url(), "tok", api::make_client()});
  }

  // The error was logged as "tray: {}" and shown in the error box, and nothing else was shown.
  void expect_reported(const std::string& error) {
    // The trailing "\n" makes the error the whole rest of the log line, not just a prefix of it.
    EXPECT_THAT(log(), HasSubstr("[app] tray: " + error + "\n"));
    // ElementsAre demands exactly one error box, carrying the title and the error separated by
    // "|".
    EXPECT_THAT(app->calls_starting("error_box"), ElementsAre("error_box Corvane Tessel|" + error));
  }
  void expect_nothing_reported() {
    EXPECT_THAT(app->calls_starting("error_box"), IsEmpty());
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("tray: ")));
  }

  std::unique_ptr<TestServer> server;
};

// With nothing attached, every posting action fails before any request, Pair included. Only the
// error box is shown, and no build_window call.
TEST_F(TrayActionTest, PostingBeforeAnyAttachFailsWithoutARequest) {
  for (TrayAction action : {TrayAction::Pair, TrayAction::TogglePause, TrayAction::UpdateHost}) {
    SCOPED_TRACE(static_cast<int>(action.value()));
    app->clear_calls();
    // Removing daemon.log each round keeps an earlier action's lines from satisfying this round's
    // log check.
    std::filesystem::remove(home / "daemon.log");
    shell::handle_tray_action(*app, action);
    expect_reported("Corvane Tessel isn't answering");
    EXPECT_THAT(app->calls(), ElementsAre("error_box Corvane Tessel|Corvane Tessel isn't answering"))
        << "no window for pair either: nothing is attached";
  }
}

TEST_F(TrayActionTest, PostedActionsReportWhatTheDaemonAnswered) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> error;
  };
  // A 2xx status is success whatever the body. A JSON {"error":...} body gives its text, and any
  // other failing body gives the status line, e.g. 500 gives "500 Internal Server Error".
  const Case cases[] = {
      {204, "", std::nullopt},
      {200, "not read", std::nullopt},
      {409, R"({"error":"already pairing"})", "already pairing"},
      {500, "oops", "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    for (TrayAction action : {TrayAction::TogglePause, TrayAction::UpdateHost}) {
      SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
      attach_to_server(c.status, c.body);
      app->clear_calls();
      std::filesystem::remove(home / "daemon.log");
      shell::handle_tray_action(*app, action);
      auto received = server->received();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].target, "/api/desktop/action");
      // The posted body names the action in camel case, e.g. {"action":"togglePause"}.
      EXPECT_EQ(received[0].body, std::string(R"({"action":")") +
                                      (action == TrayAction::TogglePause ? "togglePause" : "updateHost") +
                                      "\"}");
      if (c.error) {
        expect_reported(*c.error);
      } else {
        expect_nothing_reported();
      }
    }
  }
}

// Pair first builds the main window pointed at the attached server's URL, then posts
// {"action":"pair"}.
TEST_F(TrayActionTest, PairShowsTheWindowThenPosts) {
  attach_to_server(204, "");
  shell::handle_tray_action(*app, TrayAction::Pair);
  EXPECT_THAT(app->calls_starting("build_window"),
              ElementsAre(::testing::StartsWith("build_window main " + server->url())));
  auto received = server->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, R"({"action":"pair"})");
  expect_nothing_reported();
}

TEST_F(TrayActionTest, ActionToADaemonThatWentAwayShowsTheClientsText) {
  // closed_port gives a port nothing listens on. The error then comes from the HTTP client and
  // must differ from the text used when nothing is attached.
  shell->attached.set(AttachedDaemon{"http://127.0.0.1:" + std::to_string(closed_port()), "tok",
                                     api::make_client()});
  shell::handle_tray_action(*app, TrayAction::TogglePause);
  auto boxes = app->calls_starting("error_box Corvane Tessel|");
  ASSERT_EQ(boxes.size(), 1u);
  auto error = boxes[0].substr(std::string("error_box Corvane Tessel|").size());
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "Corvane Tessel isn't answering");
  EXPECT_THAT(log(), HasSubstr("[app] tray: " + error + "\n"));
}

// OpenDashboard reads only the snapshot: with no snapshot, or no dashboard_url, it makes no call
// and writes no log.
TEST_F(TrayActionTest, OpenDashboardHandsTheAddressOverUnchangedOrDoesNothing) {
  // No state at all, then a state without a dashboard address: nothing happens.
  shell::handle_tray_action(*app, TrayAction::OpenDashboard);
  auto without = state_with(std::nullopt);
  without.desktop->dashboard_url.reset();
  shell->snapshot.set(without);
  shell::handle_tray_action(*app, TrayAction::OpenDashboard);
  EXPECT_THAT(app->calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));

  auto with = state_with(std::nullopt);
  // The address reaches open_url verbatim, including its ".." and query.
  with.desktop->dashboard_url = "tessel-dashboard:odd/../Path?q=1";  // no check of its scheme
  shell->snapshot.set(with);
  shell::handle_tray_action(*app, TrayAction::OpenDashboard);
  EXPECT_THAT(app->calls(), ElementsAre("open_url tessel-dashboard:odd/../Path?q=1"));
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));

  app->clear_calls();
  // Only a failing open_url gets reported, through the same log line and error box.
  app->fail("open_url", "no handler for tessel-dashboard");
  shell::handle_tray_action(*app, TrayAction::OpenDashboard);
  expect_reported("no handler for tessel-dashboard");
}

TEST_F(TrayActionTest, ToggleStartWithTheDesktopTurnsUnknownOn) {
  struct Case {
    const char* name;
    std::optional<bool> now;  // none: the query fails
    const char* call;
  };
  for (const auto& c : {Case{"on", true, "disable_autostart"}, Case{"off", false, "enable_autostart"},
                        Case{"unknown", std::nullopt, "enable_autostart"}}) {
    SCOPED_TRACE(c.name);
    app->clear_calls();
    // The stub's autostart state is set even when the query fails; the expected call then shows
    // that an unknown state is toggled as if it were off.
    app->autostart = c.now.value_or(false);
    if (c.now) {
      app->succeed("autostart_enabled");
    } else {
      app->fail("autostart_enabled", "no session");
    }
    shell::handle_tray_action(*app, TrayAction::ToggleStartWithWindows);
    EXPECT_THAT(app->calls(), ElementsAre(c.call));
  }
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));
}

// first_line shows the singular and plural forms: "1 session" but "3 sessions".
struct ConfirmCase {
  const char* verb;
  std::uint32_t sessions;
  const char* first_line;
};

TEST_F(TrayActionTest, ConfirmationNamesVerbAndSessionsAndDeclineKeepsEverything) {
  for (const auto& c : {ConfirmCase{"Quit", 1, "Quit and end 1 session?"},
                        ConfirmCase{"Restart", 3, "Restart and end 3 sessions?"}}) {
    SCOPED_TRACE(c.verb);
    app->clear_calls();
    shell->snapshot.set(state_with(std::nullopt, LaunchedBy::Desktop, c.sessions));
    app->ask_answer = false;
    EXPECT_FALSE(shell::stop_daemon(*app, c.verb));
    // An ask call records title, message, confirm button and "Cancel", separated by "|". The
    // message is the first line, a blank line, then kSecondParagraph.
    EXPECT_THAT(app->calls(), ElementsAre(std::string("ask Corvane Tessel|") + c.first_line + "\n\n" +
                                          kSecondParagraph + "|" + c.verb + "|Cancel"));
    EXPECT_FALSE(shell->quitting.load());
  }
}

// A declined question and a dialog that fails (ask fails while ask_answer is true) both leave the
// program running, with no error box.
TEST_F(TrayActionTest, QuitDeclinedOrWithAFailedDialogStays) {
  shell->snapshot.set(state_with(std::nullopt, LaunchedBy::Desktop, 2));
  app->ask_answer = false;
  shell::handle_tray_action(*app, TrayAction::Quit);
  app->ask_answer = true;
  app->fail("ask", "dialog thread gone");
  shell::handle_tray_action(*app, TrayAction::Quit);
  EXPECT_EQ(app->calls_starting("ask ").size(), 2u);
  EXPECT_FALSE(app->exit_code());
  EXPECT_FALSE(shell->quitting.load());
  EXPECT_THAT(app->calls_starting("error_box"), IsEmpty());
}

// With no snapshot, or a daemon launched by the CLI, Quit asks nothing and exits 0. quitting and
// ending are reset each round because the previous round's quit set them.
TEST_F(TrayActionTest, QuitWithoutOurDaemonAsksNothingAndExits0) {
  for (auto snapshot :
       {std::optional<StateSnapshot>(), std::optional(state_with(std::nullopt, LaunchedBy::Cli, 4))}) {
    SCOPED_TRACE(snapshot ? "cli daemon" : "no state yet");
    shell->quitting = false;
    shell->ending = false;
    shell->snapshot.set(snapshot);
    app->clear_calls();
    shell::handle_tray_action(*app, TrayAction::Quit);
    EXPECT_THAT(app->calls(), ElementsAre("exit 0"));
    EXPECT_TRUE(shell->quitting.load());
  }
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("stopping")));
}

// The install failure on quit is only logged; the exit code stays 0 and no error box appears.
TEST_F(TrayActionTest, QuitInstallsAPendingUpdateAndExits0EvenWhenThatFails) {
  shell->pending_update.set(pending_update_of("0.2.0"));
  shell::handle_tray_action(*app, TrayAction::Quit);
  EXPECT_EQ(app->exit_code(), 0);
  auto text = log();
  EXPECT_THAT(text, HasSubstr("[app] app updates: installing 0.2.0 on quit\n"));
  EXPECT_THAT(text, HasSubstr("[app] couldn't install the update: "));
  EXPECT_THAT(app->calls_starting("error_box"), IsEmpty());
}

TEST_F(TrayActionTest, RestartToUpdateWithNothingPendingExits0) {
  shell::handle_tray_action(*app, TrayAction::RestartToUpdate);
  EXPECT_THAT(app->calls(), ElementsAre("exit 0"));
  // With nothing pending, the log line carries no version.
  EXPECT_THAT(log(), HasSubstr("[app] app updates: installing\n"));
}

TEST_F(TrayActionTest, RestartToUpdateThatFailsToInstallStaysAndSupervisesAgain) {
  // A supervision task runs: the flow must not start a second one.
  shell->supervisor.set(SupervisorState{true, false});
  shell->pending_update.set(pending_update_of("0.2.0"));
  shell::handle_tray_action(*app, TrayAction::RestartToUpdate);

  EXPECT_FALSE(app->exit_code());
  EXPECT_FALSE(shell->quitting.load());
  auto boxes = app->calls_starting("error_box Corvane Tessel|couldn't install the update: ");
  ASSERT_EQ(boxes.size(), 1u);
  auto error = boxes[0].substr(std::string("error_box Corvane Tessel|").size());
  EXPECT_THAT(log(), HasSubstr("[app] app updates: installing\n"));
  EXPECT_THAT(log(), HasSubstr("[app] tray: " + error + "\n"));
  // The update stays pending after the failed install, so it can be tried again.
  EXPECT_EQ(updates::pending_version(*shell), std::optional<std::string>("0.2.0"));
  auto supervisor = shell->supervisor.get();
  EXPECT_TRUE(supervisor.running);
  EXPECT_TRUE(supervisor.wanted_again);
  EXPECT_EQ(app->runtime().running_tasks(), 0);
}

// Two stop flows at once: a second Quit or Restart while the first one installs waits until the first
// is done. It then does nothing when the first ends the program, and runs when the first stays.
TEST_F(TrayActionTest, SecondStopFlowWaitsForTheFirstAndNeverEndsTheProgramUnderIt) {
  struct Case {
    const char* name;
    TrayAction first, second;
    bool install_works;
    std::vector<std::string> logged;  // in this order
    std::vector<std::string> not_logged;
    // Counts "exit 0" calls across both flows. When the quit installs, both flows exit. When the
    // restart fails to install, only the quit that follows exits.
    std::size_t exits;
  };
  const Case cases[] = {
      {"quit installs, then a restart",
       TrayAction::Quit,
       TrayAction::RestartToUpdate,
       true,
       {"app updates: installing 0.2.0 on quit"},
       {"app updates: installing\n", "couldn't install"},
       2},
      {"restart fails to install, then a quit",
       TrayAction::RestartToUpdate,
       TrayAction::Quit,
       false,
       {"app updates: installing\n", "app updates: installing 0.2.0 on quit",
        "couldn't install the update: "},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home / "daemon.log");
    app->clear_calls();
    shell->quitting = false;
    shell->ending = false;
    shell->supervisor.set(SupervisorState{true, false});  // a failed install asks this one to go on
    auto bin = home / "bin";
    std::filesystem::create_directories(bin);
    // Pointing the executable into a created bin directory lets the install work. A path under the
    // absent "missing" directory makes it fail.
    app->executable = (c.install_works ? bin : home / "missing") / "corvane-tessel";
    auto pending = pending_update_of("0.2.0");
    pending.bytes = {'n', 'e', 'w'};
    shell->pending_update.set(std::move(pending));

    // The first flow's install holds until the test lets it go on.
    std::promise<void> installing, release;
    auto released = release.get_future().share();
    std::atomic<int> asked{0};
    // Only the first call blocks: it signals installing, then waits for release. Later calls, the
    // second flow's among them, pass straight through.
    app->on_executable_path = [&] {
      if (asked++ != 0) return;
      installing.set_value();
      released.wait();
    };
    std::thread first([&] { shell::handle_tray_action(*app, c.first); });
    // The 5 s bound turns a first flow that never reaches its install into a failure rather than a
    // hang.
    ASSERT_EQ(installing.get_future().wait_for(5s), std::future_status::ready);
    auto calls_then = app->calls();
    auto log_then = log();
    std::thread second([&] { shell::handle_tray_action(*app, c.second); });
    std::this_thread::sleep_for(200ms);  // time enough for a second flow that does not wait
    // No new call or log line while the first flow is held proves that the second flow waited.
    EXPECT_EQ(app->calls(), calls_then) << "the second flow acted while the first installed";
    EXPECT_EQ(log(), log_then);
    release.set_value();
    first.join();
    second.join();
    app->on_executable_path = nullptr;

    EXPECT_EQ(app->calls_starting("exit 0").size(), c.exits);
    auto text = log();
    // Each search starts where the previous line was found, so the expected lines must appear in
    // the listed order.
    std::size_t at = 0;
    for (const auto& line : c.logged) {
      auto found = text.find("[app] " + line, at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << text;
      at = found;
    }
    for (const auto& line : c.not_logged) EXPECT_THAT(text, ::testing::Not(HasSubstr(line)));
  }
}

}  // namespace
}  // namespace tessel::testing
