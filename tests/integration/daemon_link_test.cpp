/*
 * Integration tests for the daemon link, run against real development daemons in a fresh home per
 * test: finding a daemon, starting the program's own daemon, supervising it and quitting. Calls
 * that wait on the manual clock, such as start_or_find and a confirmed Quit, run on another thread
 * via std::async, while drive_until lets their sleeps pass only when no daemon is midway through
 * starting or exiting. Checks on the daemon's side go through its test API (post, received) and
 * its log. Cases that need a clean home call TearDown and SetUp inside their loop.
 */
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "src/tray_actions.h"
#include "tests/integration/daemon_fixture.h"
#include "tests/support/pending_update.h"
#include "tests/support/test_proxy.h"

namespace tessel::integration {
namespace {
using tessel::testing::pending_update_of;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The log path as it appears in the error messages that point the user to the log.
std::string daemon_log_text(const std::filesystem::path& home) {
  return (home / "daemon.log").string();
}

// --- finding

TEST_F(DaemonLinkTest, FindsADaemonStartedFromTheCommandLine) {
  // start_daemon returns only once find_running sees the daemon, so the file and the answer
  // already agree here.
  auto started = start_daemon("cli");
  auto file = read_daemon_file(read_file(home / "daemon.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(started.url, file->url);
  EXPECT_EQ(started.pid, own.at(0)->pid());
  EXPECT_EQ(started.launched_by, LaunchedBy::Cli);

  // With a daemon already answering, start_or_find attaches without starting one. Nothing is held
  // in shell->child and no start is logged.
  auto found = daemon::start_or_find(*shell, shell->child, *time);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->pid, started.pid);
  EXPECT_FALSE(shell->child.holds());
  EXPECT_THAT(log(), Not(HasSubstr("starting Tessel")));
}

TEST_F(DaemonLinkTest, AStaleFileOrAnUnfitHealthAnswerCountsAsNoDaemon) {
  // A stale file: pid 1 and an address that nothing here answers.
  write_file(home / "daemon.json", R"({"pid":1,"url":"http://127.0.0.1:9"})");
  EXPECT_FALSE(daemon::find_running(home));

  auto started = start_daemon("desktop");
  // Each health mode makes the answer unfit in its own way. find_running must reject every one.
  for (const char* mode : {"wrongPid", "down", "slow"}) {
    SCOPED_TRACE(mode);
    post("/test/config", {{"health", mode}});
    EXPECT_FALSE(daemon::find_running(home));
  }
  // Back to ok, the same daemon is found again, so the rejections came from the answers and not
  // from a missing process.
  post("/test/config", {{"health", "ok"}});
  auto found = daemon::find_running(home);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, started.pid);
  EXPECT_EQ(found->launched_by, LaunchedBy::Desktop);
}

// --- starting

TEST_F(DaemonLinkTest, StartsItsOwnDaemonWithTheExactCommandEnvironmentAndFolder) {
  write_file(home / "daemon.json", R"({"pid":1,"url":"http://127.0.0.1:9"})");  // stale
  // start_or_find sleeps on the manual clock, so it runs on its own thread while drive_until moves
  // time.
  auto started =
      std::async(std::launch::async, [&] { return daemon::start_or_find(*shell, shell->child, *time); });
  ASSERT_TRUE(drive_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  auto found = started.get();
  ASSERT_TRUE(found.ok()) << found.error() << "\n" << log();
  // The stale pid-1 file was not taken as a running daemon.
  EXPECT_NE(found->pid, 1u);
  EXPECT_EQ(found->launched_by, LaunchedBy::Desktop);
  EXPECT_TRUE(shell->child.holds());
  // Exactly one live process names this home: the daemon just started.
  EXPECT_THAT(live_daemons(), ElementsAre(found->pid));

  const std::string entry = TESSEL_DEV_DAEMON;
  EXPECT_THAT(proc_fields(found->pid, "cmdline"),
              ElementsAre(TESSEL_NODE, entry, "daemon", "--home", home.string(), "--launched-by", "desktop"));
  std::vector<std::string> homes;
  // There is exactly one entry, equal to this test's home, although the program's own value
  // differs. The variable is replaced, not added a second time.
  for (auto& variable : proc_fields(found->pid, "environ"))
    if (variable.starts_with("CORVANE_TESSEL_HOME=")) homes.push_back(variable);
  EXPECT_THAT(homes, ElementsAre("CORVANE_TESSEL_HOME=" + home.string()));
  // The daemon's working folder is its entry script's folder.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(found->pid) + "/cwd"),
            std::filesystem::path(entry).parent_path());
  EXPECT_TRUE(logged(std::string("starting Tessel: ") + TESSEL_NODE + " " + entry + " daemon --home " +
                     home.string() + " --launched-by desktop\n"));
  // The child's output lands in daemon.log under the [daemon] prefix.
  EXPECT_THAT(log(), HasSubstr("[daemon] ")) << "the daemon's output goes to daemon.log";
}

// Libraries leave descriptors open across exec (curl's connections, for one): the daemon outlives the program
// and must not keep them, or the peers of those connections would wait on them for as long as it runs.
TEST_F(DaemonLinkTest, OwnDaemonHoldsNoneOfTheProgramsDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // inherited across exec unless closed
  // The socket's inode is how /proc names it among another process's descriptors.
  struct stat ours {};
  ASSERT_EQ(::fstat(pair[0], &ours), 0);
  auto started =
      std::async(std::launch::async, [&] { return daemon::start_or_find(*shell, shell->child, *time); });
  ASSERT_TRUE(drive_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  auto found = started.get();
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(found.ok()) << found.error() << "\n" << log();

  // /proc shows a socket descriptor's link target as "socket:[inode]".
  const auto ours_text = "socket:[" + std::to_string(ours.st_ino) + "]";
  std::vector<std::string> held;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(found->pid) + "/fd")) {
    std::error_code ec;
    // The error_code form is used because a descriptor may close between listing and reading. An
    // error then gives an empty target, which matches nothing.
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target == ours_text) held.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(held, ::testing::IsEmpty()) << "the daemon holds the program's socket " << ours_text;
}

// An empty home is used as read: the daemon's files are those of the working folder, where the daemon,
// which runs in its script's folder, is told to keep them.
TEST_F(DaemonLinkTest, EmptyHomeIsTheWorkingFolder) {
  // Restores the process-wide working folder when the test ends, even after a failed assertion.
  struct WorkingFolder {
    std::filesystem::path saved = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(saved); }
  } restore;
  std::filesystem::current_path(home);
  // Read back after the change, so it is the path the daemon must receive as --home and in its
  // environment.
  const std::string working = std::filesystem::current_path().string();
  // A shell with an empty home replaces the fixture's, and app->manage hands it to the app.
  shell = std::make_shared<Shell>(std::filesystem::path(), std::nullopt);
  app->manage(shell);

  auto started =
      std::async(std::launch::async, [&] { return daemon::start_or_find(*shell, shell->child, *time); });
  ASSERT_TRUE(drive_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  auto found = started.get();
  ASSERT_TRUE(found.ok()) << found.error() << "\n" << log();
  // With the empty home, the token is read from the working folder. It is there because the daemon
  // was told to keep its files in that folder.
  EXPECT_TRUE(daemon::read_token(shell->home).ok());
  EXPECT_TRUE(std::filesystem::exists(home / "daemon.json"));
  const std::string entry = TESSEL_DEV_DAEMON;
  EXPECT_THAT(proc_fields(found->pid, "cmdline"),
              ElementsAre(TESSEL_NODE, entry, "daemon", "--home", working, "--launched-by", "desktop"));
  std::vector<std::string> homes;
  for (auto& variable : proc_fields(found->pid, "environ"))
    if (variable.starts_with("CORVANE_TESSEL_HOME=")) homes.push_back(variable);
  EXPECT_THAT(homes, ElementsAre("CORVANE_TESSEL_HOME=" + working));
  EXPECT_TRUE(logged("starting Tessel: "));
  EXPECT_THAT(log(), HasSubstr("[daemon] ")) << "the daemon's output goes to the working folder's daemon.log";
}

TEST_F(DaemonLinkTest, ChildThatExitsAtOnceGivesTheStoppedErrorAfterTheGrace) {
  // The development daemon exits with code 7 right after starting.
  scenario({{"exitAtStart", 7}});
  auto start = time->now();
  auto started =
      std::async(std::launch::async, [&] { return daemon::start_or_find(*shell, shell->child, *time); });
  // Time moves only once the process is gone, so the exit is seen before any deadline.
  ASSERT_TRUE(drive_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  auto found = started.get();
  ASSERT_FALSE(found.ok());
  // The error gives the exit code and where the log is.
  EXPECT_EQ(found.error(), "Tessel's daemon stopped (exit code 7); its log is " + daemon_log_text(home));
  // The failure is reported no sooner than kEarlyExitGrace after the start and well before
  // kStartDeadline.
  EXPECT_GE(time->now() - start, daemon::kEarlyExitGrace);
  EXPECT_LT(time->now() - start, daemon::kStartDeadline);
  EXPECT_FALSE(shell->child.holds());
}

TEST_F(DaemonLinkTest, DaemonThatNeverAnswersIsEndedAfter30Seconds) {
  // The daemon runs and logs but never answers health.
  scenario({{"neverAnswer", true}});
  auto start = time->now();
  auto started =
      std::async(std::launch::async, [&] { return daemon::start_or_find(*shell, shell->child, *time); });
  // Waits in real time until the daemon is up, so the deadline later runs out against a live
  // process.
  ASSERT_TRUE(eventually([&] { return count(log(), "scenario: never answering") == 1; })) << log();
  auto pids = live_daemons();
  ASSERT_EQ(pids.size(), 1u);

  time->set_auto_advance(true);
  time->advance(daemon::kPollInterval);  // the sleep already under way
  auto found = started.get();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "Tessel's daemon didn't answer within 30 s; its log is " + daemon_log_text(home));
  // The 30 s deadline is checked to within a second, since time moves in kPollInterval steps.
  EXPECT_GE(time->now() - start, 30s);
  EXPECT_LT(time->now() - start, 31s);
  // The daemon that never answered has been ended and is no longer held.
  EXPECT_THAT(live_daemons(), IsEmpty());
  EXPECT_FALSE(shell->child.holds());
}

// --- supervising

TEST_F(DaemonLinkTest, TokenMissingAtStartShowsTheStartFailureDialogAndExits1) {
  // The daemon starts without writing its token file.
  scenario({{"noToken", true}});
  start_daemon("cli");
  shell::start_supervision(*app);
  ASSERT_EQ(app->wait_for_exit(10000ms), 1);
  auto dialogs = app->calls_starting("error_box_blocking ");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_THAT(dialogs[0],
              ::testing::StartsWith("error_box_blocking Corvane Tessel couldn't start|couldn't read "
                                    "Tessel's token: "));
  // The text after '|' is the error itself, which must also be in the log.
  auto error = dialogs[0].substr(dialogs[0].find('|') + 1);
  EXPECT_TRUE(logged(error + "\n"));
  EXPECT_FALSE(logged("following Tessel"));
}

TEST_F(DaemonLinkTest, StatesAreAppliedInStreamOrderAcrossChunksAndBadOnesSkipped) {
  with_tray();
  start_daemon("cli");
  shell::start_supervision(*app);
  // The demo's state comes once the program has reported; it is stored before the tray is drawn from it:
  // wait for the drawing too.
  ASSERT_TRUE(eventually([&] {
    auto drawn = tooltips();
    return std::find(drawn.begin(), drawn.end(), "Corvane Tessel \u00b7 ready") != drawn.end();
  })) << log();
  EXPECT_TRUE(logged("following Tessel at " + shell->current_attachment()->url + " (started by the CLI)\n"));
  // Clearing the calls makes tooltips() list only what the posts below cause.
  app->clear_calls();

  // Builds one server-sent event: an event line, a data line, then a blank line.
  auto event = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  };
  auto three = event("state", state_json("three").dump());
  // Only the first line end of event three becomes CR LF, so one stream mixes both kinds of line
  // end.
  three.replace(three.find('\n'), 1, "\r\n");  // CR LF line ends too
  // One chunk carries five events and a partial sixth. "one" and "two" are valid. "State" and
  // "status" have other names and are ignored. The "somebody" state cannot be read and is skipped.
  // Then come the first 40 bytes of "three".
  post("/test/state",
       {{"raw", event("state", state_json("one").dump()) + event("state", state_json("two").dump()) +
                    event("State", state_json("wrong case").dump()) +
                    event("status", state_json("other name").dump()) +
                    event("state", R"({"launchedBy":"somebody"})") + three.substr(0, 40)}});
  // The pause makes the rest arrive as a separate chunk, which must be joined to the buffered
  // start.
  std::this_thread::sleep_for(20ms);  // the rest comes in a later chunk
  post("/test/state", {{"raw", three.substr(40)}});
  ASSERT_TRUE(eventually([&] { return tooltips().size() >= 3; }));
  // Only the valid state events reach the tray, in stream order.
  EXPECT_THAT(tooltips(), ElementsAre("one", "two", "three"));
  // Exactly one read error: the unreadable state is logged, while events with other names are
  // dropped silently.
  EXPECT_EQ(count(log(), "[app] couldn't read Tessel's state: "), 1u);
}

// The daemon is on 127.0.0.1 and every request but the probe carries its token: a proxy named in the
// environment (one that forwards nothing) sees none of them, and the program attaches as without it.
TEST_F(DaemonLinkTest, AProxyInTheEnvironmentSeesNoneOfTheDaemonsRequests) {
  testsupport::TestProxy proxy;
  start_daemon("cli");
  {
    // The proxy environment lasts only for this block and covers both the attach and a tray
    // action.
    testsupport::ProxyEnvironment environment(proxy.url());
    shell::start_supervision(*app);
    ASSERT_TRUE(eventually([&] { return shell->current_desktop().has_value(); })) << log();
    shell::handle_tray_action(*app, TrayAction::TogglePause);
  }
  // Nothing passed through the proxy, yet the action still reached the daemon.
  EXPECT_THAT(proxy.requests(), IsEmpty());
  EXPECT_THAT(received()["actions"], ElementsAre("togglePause"));
  EXPECT_THAT(app->calls_starting("error_box"), IsEmpty());
}

TEST_F(DaemonLinkTest, SilentStreamEndsAfter45SecondsAndReattachesWithAFreshClient) {
  // The daemon accepts the event stream but never sends a chunk.
  scenario({{"silent", true}});
  shell::start_supervision(*app);
  ASSERT_TRUE(drive_until([&] { return logged("following Tessel"); })) << log();
  ASSERT_TRUE(eventually([&] { return received().value("eventsConnections", 0) == 1; }));
  auto first = shell->current_attachment();
  ASSERT_TRUE(first);

  // The stream waits for its next chunk on the manual clock; 45 s without one end it.
  // (Should the first advance come while the answer's head is still awaited, the idle wait starts
  // after it: advance once more.)
  auto before = time->sleeps().size();
  // If the advance came before the idle wait started, no new sleep appears, so the loop retries,
  // up to five times.
  for (int tries = 0; tries < 5 && time->sleeps().size() == before; ++tries) {
    // The clock is advanced only once something is waiting on it.
    ASSERT_TRUE(time->wait_for_waiters(1));
    time->advance(daemon::kIdleLimit);
    eventually([&] { return time->sleeps().size() > before; }, 2000ms);
  }
  ASSERT_TRUE(drive_until([&] { return logged("following Tessel", 2); })) << log();

  // Exit watch while our daemon still runs (5 s of polls), the 1 s pause, then the same daemon again.
  auto sleeps = time->sleeps();
  // With the 5 s exit watch and 250 ms polls, this expects 20 poll sleeps, then one kStreamPause.
  std::vector<platform::Duration> expected(daemon::kExitWatch / daemon::kPollInterval, daemon::kPollInterval);
  expected.push_back(daemon::kStreamPause);
  EXPECT_THAT(std::vector(sleeps.begin() + before, sleeps.end()), ElementsAreArray(expected));
  EXPECT_TRUE(logged("Tessel stopped answering\n"));
  // No second start: the same daemon is attached again.
  EXPECT_EQ(count(log(), "starting Tessel"), 1u);
  auto second = shell->current_attachment();
  ASSERT_TRUE(second);
  // The new attachment uses a different client object than the first.
  EXPECT_NE(second->client, first->client);
  EXPECT_EQ(second->token, read_file(home / "token"));
  EXPECT_TRUE(eventually([&] { return received().value("eventsConnections", 0) == 2; }));
}

TEST_F(DaemonLinkTest, FailuresAfterAnAttachBackOffAndTheNextAttachResetsThem) {
  start_daemon("cli");
  // The token is kept so control() still authenticates once the file is gone, and so the file can
  // be written back later.
  token = read_file(home / "token");
  shell::start_supervision(*app);
  ASSERT_TRUE(eventually([&] { return received().value("openStreams", 0) == 1; }));

  // Without a token every attach fails; the daemon itself keeps answering.
  std::filesystem::remove(home / "token");
  // Closing the streams makes supervision attach again, and each attach now fails at reading the
  // token.
  post("/test/close-streams", nlohmann::json::object());
  ASSERT_TRUE(drive_until([&] { return long_sleeps().size() >= 7; })) << log();
  using std::chrono::seconds;
  EXPECT_THAT(long_sleeps(), ElementsAre(seconds(1), seconds(1), seconds(2), seconds(5), seconds(10),
                                         seconds(30), seconds(30)));
  // Six errors for seven sleeps. The first 1 s is the pause after the stream ends, and each of the
  // six failed attaches is followed by the next back-off step.
  EXPECT_EQ(count(log(), "[app] couldn't read Tessel's token: "), 6u);

  // With the token back, the next attach succeeds, and that success resets the back-off.
  write_file(home / "token", *token);
  ASSERT_TRUE(drive_until([&] { return logged("following Tessel", 2); })) << log();
  ASSERT_TRUE(eventually([&] { return received().value("openStreams", 0) == 1; }));
  auto from = time->sleeps().size();
  std::filesystem::remove(home / "token");
  post("/test/close-streams", nlohmann::json::object());
  ASSERT_TRUE(drive_until([&] { return long_sleeps(from).size() >= 3; })) << log();
  // The back-off starts over from its first step.
  EXPECT_THAT(long_sleeps(from), ElementsAre(seconds(1), seconds(1), seconds(2)));

  EXPECT_THAT(app->calls_starting("error_box"), IsEmpty()) << "after an attach nothing is shown";
  EXPECT_FALSE(app->exit_code());
}

TEST_F(DaemonLinkTest, OwnDaemonExiting0EndsTheProgramAndExiting3StartsItAgain) {
  // Code 3 runs first. Code 0 then gets a fresh fixture, because the code-3 run leaves a restarted
  // daemon behind.
  for (int code : {3, 0}) {
    SCOPED_TRACE(code);
    if (code == 0) {
      // Calling TearDown and SetUp directly resets the fixture between cases. gtest still calls
      // TearDown once more at the end.
      TearDown();
      SetUp();
    }
    shell::start_supervision(*app);
    ASSERT_TRUE(drive_until([&] { return shell->current_desktop().has_value(); })) << log();
    // Asks the development daemon to exit with this code.
    post("/test/exit", {{"code", code}});
    if (code == 0) {
      ASSERT_TRUE(drive_until([&] { return app->exit_code().has_value(); })) << log();
      EXPECT_EQ(app->exit_code(), 0);
      // Exit code 0 means the daemon was asked to stop: the program quits and starts nothing.
      EXPECT_TRUE(logged("Tessel was asked to stop: quitting\n"));
      EXPECT_FALSE(logged("Tessel stopped answering"));
      EXPECT_TRUE(app->runtime().wait_idle(5000ms));
    } else {
      ASSERT_TRUE(drive_until([&] { return logged("following Tessel", 2); })) << log();
      EXPECT_TRUE(logged("Tessel stopped answering\n"));
      // Exit code 3 is treated as the daemon stopping: the program starts its own daemon again,
      // giving two start lines.
      EXPECT_EQ(count(log(), "[app] starting Tessel: "), 2u);
      EXPECT_FALSE(app->exit_code());
      EXPECT_EQ(live_daemons().size(), 1u);
    }
  }
}

// --- quitting

TEST_F(DaemonLinkTest, QuitWithADaemonThatIsNotOursSendsNothing) {
  struct Case {
    const char* name;
    const char* launched_by;
    bool silent;  // no state ever arrives
  };
  // One daemon was started from the CLI. The other was started for the desktop but never sends
  // state. In neither case does Quit treat the daemon as the program's own.
  for (const auto& c : {Case{"cli daemon", "cli", false}, Case{"no state yet", "desktop", true}}) {
    SCOPED_TRACE(c.name);
    if (c.silent) {
      TearDown();
      SetUp();
      scenario({{"silent", true}});
    }
    auto daemon = start_daemon(c.launched_by);
    shell::start_supervision(*app);
    ASSERT_TRUE(eventually([&] { return received().value("eventsConnections", 0) == 1; }));
    if (!c.silent) {
      ASSERT_TRUE(eventually([&] { return shell->current_desktop().has_value(); }));
    }

    shell::handle_tray_action(*app, TrayAction::Quit);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_TRUE(shell->quitting.load());
    // The daemon counted no shutdown request.
    EXPECT_EQ(received().value("shutdowns", -1), 0);
    EXPECT_FALSE(logged("stopping Corvane Tessel"));
    // The daemon is still running under the same pid.
    auto still = daemon::find_running(home);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->pid, daemon.pid);
  }
}

TEST_F(DaemonLinkTest, QuitAsksOurDaemonToShutDownAndWaitsForIt) {
  shell::start_supervision(*app);
  ASSERT_TRUE(drive_until([&] { return shell->current_desktop().has_value(); })) << log();
  // A running session makes Quit ask for confirmation first.
  post("/test/state", state_json("busy", "desktop", 1));
  ASSERT_TRUE(eventually([&] { return shell->current_desktop()->sessions_running == 1; }));
  // The fake answers yes to that question.
  app->ask_answer = true;

  // Quit waits on the manual clock for the daemon to exit, so it runs on its own thread while
  // drive_until moves time.
  auto quit = std::async(std::launch::async, [&] { shell::handle_tray_action(*app, TrayAction::Quit); });
  ASSERT_TRUE(drive_until([&] { return app->exit_code().has_value(); })) << log();
  quit.get();
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_THAT(app->calls_starting("ask Corvane Tessel|Quit and end 1 session?"), ::testing::SizeIs(1));
  auto text = log();
  EXPECT_THAT(text, HasSubstr("[app] stopping Corvane Tessel\n"));
  EXPECT_THAT(text, HasSubstr("[daemon] POST /api/shutdown 204"));
  EXPECT_THAT(text, HasSubstr("[daemon] exiting with code 0"));
  EXPECT_THAT(text, Not(HasSubstr("couldn't ask Tessel to stop")));
  EXPECT_THAT(text, Not(HasSubstr("didn't stop in time")));
  EXPECT_THAT(live_daemons(), IsEmpty());
  EXPECT_FALSE(shell->child.holds());
  EXPECT_TRUE(app->runtime().wait_idle(5000ms)) << "supervision ends at its quitting checkpoint";
}

TEST_F(DaemonLinkTest, QuitKillsOurDaemonWhenItDoesNotStop) {
  struct Case {
    const char* shutdown;
    bool held;  // started by this program (a child is held), else by the test: the tree is killed by id
  };
  // "ignore": the program's own child acknowledges the shutdown but keeps running. "refuse": a
  // desktop daemon started by the test answers 409, and with no handle held it is killed by id.
  for (const auto& c : {Case{"ignore", true}, Case{"refuse", false}}) {
    SCOPED_TRACE(c.shutdown);
    if (!c.held) {
      TearDown();
      SetUp();
    }
    scenario({{"shutdown", c.shutdown}});
    if (!c.held) start_daemon("desktop");
    shell::start_supervision(*app);
    ASSERT_TRUE(drive_until([&] { return shell->current_desktop().has_value(); })) << log();
    // Both count as the program's daemon, including the one the test started for the desktop.
    ASSERT_TRUE(shell->owns_daemon());
    EXPECT_EQ(shell->child.holds(), c.held);

    // Auto-advance lets the shutdown wait run out at once.
    time->set_auto_advance(true);
    auto start = time->now();
    shell::handle_tray_action(*app, TrayAction::Quit);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_GE(time->now() - start, daemon::kShutdownWait);
    auto text = log();
    // The held child writes to daemon.log, while the daemon the test started writes to
    // cli-daemon.log.
    EXPECT_THAT(read_file(home / (c.held ? "daemon.log" : "cli-daemon.log")),
                HasSubstr("[daemon] POST /api/shutdown " + std::string(c.held ? "204" : "409")));
    if (!c.held) {
      EXPECT_THAT(text, HasSubstr("[app] couldn't ask Tessel to stop: Tessel refused to stop\n"));
    }
    EXPECT_THAT(text, HasSubstr("[app] Tessel didn't stop in time: killing it\n"));
    EXPECT_THAT(live_daemons(), IsEmpty());
    EXPECT_FALSE(shell->child.holds());
    if (!c.held) {
      // The process the test started ended by SIGKILL.
      auto status = own.at(0)->wait();
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(status->signal, SIGKILL);
    }
  }
}

// --- one supervision task

TEST_F(DaemonLinkTest, RestartFlowKeepsOneSupervisionTask) {
  start_daemon("cli");
  shell::start_supervision(*app);
  ASSERT_TRUE(eventually([&] { return shell->current_desktop().has_value(); }));

  // A failed install asks for supervision again while the task still follows the daemon.
  shell->pending_update.set(pending_update_of("0.2.0"));
  // The install fails, shows an error, and does not set quitting, so the first task keeps
  // following the daemon.
  shell::handle_tray_action(*app, TrayAction::RestartToUpdate);
  EXPECT_THAT(app->calls_starting("error_box Corvane Tessel|couldn't install the update: "),
              ::testing::SizeIs(1));
  EXPECT_FALSE(shell->quitting.load());
  // A second call while the task runs must start no new task and open no new stream.
  shell::start_supervision(*app);
  // A real pause gives any extra task time to show up before counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app->runtime().running_tasks(), 1);
  EXPECT_EQ(received().value("eventsConnections", 0), 1);
  EXPECT_EQ(count(log(), "[app] following Tessel"), 1u);

  // Once the task has ended at a quitting checkpoint, a new one starts and attaches again.
  shell->quitting = true;
  // With quitting set, closing the stream lets the task end at its checkpoint.
  post("/test/close-streams", nlohmann::json::object());
  ASSERT_TRUE(app->runtime().wait_idle(5000ms));
  // Clearing quitting lets the next start_supervision begin a new task, which attaches a second
  // time.
  shell->quitting = false;
  shell::start_supervision(*app);
  ASSERT_TRUE(eventually([&] { return received().value("eventsConnections", 0) == 2; }));
  EXPECT_EQ(app->runtime().running_tasks(), 1);
  EXPECT_TRUE(eventually([&] { return logged("following Tessel", 2); }));
}

}  // namespace
}  // namespace tessel::integration
