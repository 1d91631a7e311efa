/*
 * Tests for how the shell handles daemon state snapshots, desktop reports, window opening and the
 * log file. They run against ShellFixture's fake app, manual clock and captured reports. Each test
 * sets up a shell with the fixture helpers (with_tray, attach, apply_state, state_with), then
 * checks the platform calls the fake recorded, the reports sent, the log text and the
 * state_changed ticket. The ticket changes each time that signal is raised. The start-window tests
 * spawn the start-up task on the app's runtime so the test thread can move the manual clock while
 * the task waits.
 */
#include <gmock/gmock.h>

#include "src/log.h"
#include "tests/support/shell_fixture.h"

namespace tessel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two specs with different layouts. Applying kPairing over a window opened at the status layout is
// expected to resize it to 900x640.
const WindowSpec kStatus{WindowLayout::Status, 1100, 720, 960, 600, true};
const WindowSpec kPairing{WindowLayout::Pairing, 900, 640, 800, 600, false};

// Each line is expected to start with epoch seconds and the tag in brackets. A line feed inside
// the message is written as is, with no new prefix, and the missing parent folders are created.
TEST(AppendLogLine, WritesSecondsTagAndMessageAndCreatesTheFolder) {
  auto dir = make_temp_dir("tessel-log");
  auto file = dir / "missing" / "deeper" / "daemon.log";
  // Read before the write, so the stamp written must fall between before and before + 5.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  append_log_line(file, "app", "first\nsecond line");
  append_log_line(file, "app", "next");
  auto text = read_file(file);
  auto space = text.find(' ');
  auto seconds = std::stoll(text.substr(0, space));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 5);
  // Searching back from size - 2 skips the final line feed and finds the one ending the first
  // entry, so the substring starts at the second stamp. stoll stops at the following space.
  auto second = std::stoll(text.substr(text.rfind('\n', text.size() - 2) + 1));
  EXPECT_EQ(text, std::to_string(seconds) + " [app] first\nsecond line\n" + std::to_string(second) + " [app] next\n");
  std::filesystem::remove_all(dir);
}

// A folder sits where the file should be, so opening it fails. The test only requires that
// append_log_line neither throws nor replaces the folder.
TEST(AppendLogLine, AnUnwritableFileLosesTheLineQuietly) {
  auto dir = make_temp_dir("tessel-log");
  std::filesystem::create_directories(dir / "daemon.log");  // a folder where the file should be
  append_log_line(dir / "daemon.log", "app", "lost");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "daemon.log"));
  std::filesystem::remove_all(dir);
}

class ShellTest : public ShellFixture {};

TEST_F(ShellTest, StateWithoutDesktopReportsBeforeStoringAndShowsTheOfflineTray) {
  with_tray();
  attach();
  app->autostart = true;
  // Draw a daemon view first so the offline view shows up as a change.
  apply_state(*app, state_with(std::nullopt));
  app->clear_calls();
  // Taken after the daemon view is drawn, so any raise caused by the offline snapshot changes it.
  auto ticket = shell->state_changed.ticket();

  apply_state(*app, StateSnapshot{LaunchedBy::Desktop, std::nullopt});

  auto sent = sent_reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "http://127.0.0.1:7000");
  EXPECT_EQ(sent[0].second, (DesktopReport{true, std::nullopt}));
  EXPECT_FALSE(shell->current_desktop());
  EXPECT_EQ(app->tray->tooltip, "Corvane Tessel · not answering");
  EXPECT_EQ(shell->state_changed.ticket(), ticket) << "a state without a window spec wakes nobody";
  EXPECT_THAT(app->calls_starting("build_window"), IsEmpty());
}

// With nothing attached there is no daemon to report to, so applying a state sends nothing.
TEST_F(ShellTest, NoReportWhileNothingWasEverAttached) {
  with_tray();
  apply_state(*app, StateSnapshot{LaunchedBy::Cli, std::nullopt});
  EXPECT_THAT(sent_reports(), IsEmpty());
}

// A failed autostart query becomes nullopt in the report instead of stopping it. The pending
// update's version is still sent.
TEST_F(ShellTest, ReportCarriesNullWhenTheAutostartQueryFails) {
  attach();
  app->fail("autostart_enabled", "no session");
  updates::PendingUpdate pending;
  pending.update.version = "0.2.0";
  shell->pending_update.set(std::move(pending));
  report_desktop_state(*app);
  auto sent = sent_reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, (DesktopReport{std::nullopt, std::string("0.2.0")}));
}

TEST_F(ShellTest, StateWithWindowSpecRaisesTheSignalAndResizesAnOpenWindow) {
  with_tray();
  attach();
  shell::show_window(*app);  // opens at the default spec, layout "status"
  ASSERT_TRUE(app->window);
  app->clear_calls();
  auto ticket = shell->state_changed.ticket();

  apply_state(*app, state_with(kPairing));
  EXPECT_NE(shell->state_changed.ticket(), ticket);
  // The layout differs from the window's, so exactly one resize to kPairing's 900x640 happens.
  EXPECT_THAT(app->calls_starting("set_inner_size"), ElementsAre("set_inner_size 900x640"));

  // Same layout, other sizes: the signal is raised, the window keeps its size.
  app->clear_calls();
  ticket = shell->state_changed.ticket();
  auto bigger = kPairing;
  bigger.width = 1000;
  apply_state(*app, state_with(bigger));
  EXPECT_NE(shell->state_changed.ticket(), ticket);
  EXPECT_THAT(app->calls_starting("set_inner_size"), IsEmpty());
}

// Failing is_maximized makes the resize step fail. The error is logged under the "[app]" tag, yet
// the signal is raised and the desktop view is still stored.
TEST_F(ShellTest, FailedResizeIsLoggedAndTheStateStillCounts) {
  with_tray();
  attach();
  shell::show_window(*app);
  app->fail("is_maximized", "runtime error: no window");
  auto ticket = shell->state_changed.ticket();
  apply_state(*app, state_with(kPairing));
  EXPECT_THAT(log(), HasSubstr("[app] couldn't resize the window: runtime error: no window\n"));
  EXPECT_NE(shell->state_changed.ticket(), ticket);
  EXPECT_TRUE(shell->current_desktop());
}

// Unattached, show_window makes no platform call at all and never creates daemon.log under home.
TEST_F(ShellTest, ShowWindowWithoutAttachmentDoesNothingAndLogsNothing) {
  shell::show_window(*app);
  EXPECT_THAT(app->calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));
}

// With no spec in the state, the window opens on the attached daemon's URL at 1280x800 with a
// 960x600 minimum. It is resizable and maximizable, and has no decorations.
TEST_F(ShellTest, ShowWindowUsesTheDefaultSpecWhenTheStateHasNone) {
  with_tray();
  attach("http://127.0.0.1:7000");
  apply_state(*app, state_with(std::nullopt));
  shell::show_window(*app);
  EXPECT_THAT(app->calls_starting("build_window"),
              ElementsAre("build_window main http://127.0.0.1:7000 1280x800 min 960x600"));
  ASSERT_TRUE(app->window);
  EXPECT_TRUE(app->window->settings().resizable);
  EXPECT_TRUE(app->window->settings().maximizable);
  EXPECT_FALSE(app->window->settings().decorations);
  EXPECT_EQ(app->window->settings().title, "Corvane Tessel");
}

// A failed enable_autostart makes the call answer false, logs the error and still sends one
// report.
TEST_F(ShellTest, ChangingStartWithTheDesktopLogsAFailureAndStillReports) {
  attach();
  app->fail("enable_autostart", "read-only folder");
  EXPECT_EQ(shell::change_start_with_windows(*app, true), std::optional<bool>(false));
  EXPECT_THAT(log(), HasSubstr("[app] couldn't change Start with Windows: read-only folder\n"));
  EXPECT_EQ(sent_reports().size(), 1u);
}

// One start-up scenario: hidden is the start_hidden argument, layout is the first state's spec,
// and shown says whether build_window is expected.
struct StartCase {
  const char* name;
  bool hidden;
  std::optional<WindowLayout> layout;  // none: the 40 s pass without a spec
  bool shown;
};

// Lets gtest print a case as its name alone.
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartWindowTest : public ShellTest, public ::testing::WithParamInterface<StartCase> {};

// wait_for_waiters(1) makes sure the task is already blocked on the manual clock. Without it, the
// state or the clock advance could land before the task starts waiting.
TEST_P(StartWindowTest, DecidesFromTheFirstLayoutOrTheDeadline) {
  const auto& c = GetParam();
  with_tray();
  attach();
  app->runtime().spawn("start-up window", [this, c] { shell::show_window_at_start(*app, c.hidden); });
  ASSERT_TRUE(time->wait_for_waiters(1));
  if (c.layout) {
    apply_state(*app, state_with(*c.layout == WindowLayout::Pairing ? kPairing : kStatus));
  } else {
    time->advance(std::chrono::seconds(39));
    EXPECT_EQ(app->runtime().running_tasks(), 1) << "still waiting before 40 s";
    time->advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(app->runtime().wait_idle());
  EXPECT_EQ(app->calls_starting("build_window").size(), c.shown ? 1u : 0u);
  // A start that shows the window gets it ready while the daemon is reached; a hidden one does not.
  EXPECT_EQ(app->calls_starting("prepare_window"),
            c.hidden ? std::vector<std::string>{} : std::vector<std::string>{"prepare_window dark 10000"});
}

// A shown start opens the window whatever comes first. A hidden start opens it only for the
// pairing layout, and never at the deadline. The last lambda turns each case's name into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartWindowTest,
    ::testing::Values(StartCase{"ShownPairing", false, WindowLayout::Pairing, true},
                      StartCase{"ShownStatus", false, WindowLayout::Status, true},
                      StartCase{"ShownTimeout", false, std::nullopt, true},
                      StartCase{"HiddenPairing", true, WindowLayout::Pairing, true},
                      StartCase{"HiddenStatus", true, WindowLayout::Status, false},
                      StartCase{"HiddenTimeout", true, std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

// With a state already held, the task decides without waiting, so it can run directly on the test
// thread. The pairing layout opens the window even though the start is hidden.
TEST_F(ShellTest, StartWindowTaskDecidesAtOnceOnAStateAlreadyHeld) {
  with_tray();
  attach();
  apply_state(*app, state_with(kPairing));
  shell::show_window_at_start(*app, /*start_hidden=*/true);  // no time passes on the manual clock
  EXPECT_EQ(app->calls_starting("build_window").size(), 1u);
}

// Unattached, the task opens nothing even once the full 40 s have passed.
TEST_F(ShellTest, StartWindowTaskWithoutAttachmentOpensNothing) {
  with_tray();
  app->runtime().spawn("start-up window", [this] { shell::show_window_at_start(*app, false); });
  ASSERT_TRUE(time->wait_for_waiters(1));
  time->advance(std::chrono::seconds(40));
  ASSERT_TRUE(app->runtime().wait_idle());
  EXPECT_THAT(app->calls_starting("build_window"), IsEmpty());
}

}  // namespace
}  // namespace tessel::testing
