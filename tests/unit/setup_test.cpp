/*
 * Tests the shell's setup layer: the scan for the --hidden argument, its answers to exit requests
 * and window loss, and first-run setup of the tray and Start with Windows. FirstRunTest builds a
 * temporary home and a fake app driven by a manual clock. Its TearDown marks the shell as quitting
 * and keeps advancing the clock until the runtime is idle, so tasks waiting on the clock end
 * before the app is destroyed. The parameterized cases pin down when autostart is enabled and when
 * the marker file is written.
 */
#include <gmock/gmock.h>

#include "src/setup.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_fixture.h"

namespace tessel::testing {
namespace {

using ::testing::HasSubstr;

TEST(StartHidden, MatchesOnlyTheExactArgumentAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  // Only an argument equal byte for byte to "--hidden" counts, at any position including the
  // first. Changed case, a suffix, a single dash or a leading space all fail, and an invalid UTF-8
  // argument neither matches nor stops the scan.
  std::vector<Case> cases = {
      {{"/opt/tessel/corvane-tessel"}, false},
      {{"/opt/tessel/corvane-tessel", "--hidden"}, true},
      {{"/opt/tessel/corvane-tessel", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},  // the program's own path is scanned too
      {{"prog", "--HIDDEN"}, false},
      {{"prog", "--hidden=1"}, false},
      {{"prog", "--hiddenx"}, false},
      {{"prog", "-hidden"}, false},
      {{"prog", " --hidden"}, false},
      {{"prog", "\xff\xfe"}, false},
      {{"prog", "\xff\xfe", "--hidden"}, true},
  };
  // PrintToString shows which argument list failed.
  for (const auto& c : cases) EXPECT_EQ(start_hidden(c.args), c.hidden) << ::testing::PrintToString(c.args);
}

// The program's answers to the application's events: a request to exit, a window gone.
class AppEventsTest : public ShellFixture {};

TEST_F(AppEventsTest, CodelessExitIsRefusedUnlessQuittingAndACodeIsNeverRefused) {
  struct Case {
    std::optional<int> code;
    bool quitting;
    bool prevented;
  };
  // A request without a code is prevented unless the shell is quitting; a request with any code
  // (0, 1 or 101) goes through either way.
  for (auto c : {Case{std::nullopt, false, true}, Case{std::nullopt, true, false}, Case{0, false, false},
                 Case{1, false, false}, Case{101, true, false}}) {
    shell->quitting = c.quitting;
    platform::ExitRequest request{c.code};
    on_run_event(*app, request);
    EXPECT_EQ(request.prevented, c.prevented) << c.code.value_or(-1) << " quitting " << c.quitting;
  }
}

TEST_F(AppEventsTest, WindowDestroyedForgetsTheLayoutAndLogsOnlyAWindowLostWithItsProcess) {
  shell->window.layout.set(WindowLayout::Pairing);
  // The second field is the reason; an empty one means the window was simply closed, so the layout
  // is cleared and nothing is logged.
  on_window_destroyed(*app, {"main", ""});
  EXPECT_FALSE(shell->window.layout.get());
  EXPECT_EQ(log(), "") << "a closed window is no news";

  shell->window.layout.set(WindowLayout::Status);
  // A non-empty reason also clears the layout and logs one [app] line that carries the reason.
  on_window_destroyed(*app, {"main", "the web view's process ended unexpectedly (signal 9)"});
  EXPECT_FALSE(shell->window.layout.get());
  EXPECT_THAT(log(),
              HasSubstr(" [app] the window closed: the web view's process ended unexpectedly (signal 9)\n"));
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir("tessel-setup");
    // The home variable points at the temporary tree, where daemon.log is later read.
    home_env.emplace("CORVANE_TESSEL_HOME", (root / "home").string());
    time = std::make_shared<platform::fake::ManualTime>();
    auto context = config::build_context();
    context.config.plugins.erase("updater");  // the update loop would run for ever
    app = std::make_unique<platform::fake::FakeApp>(time, std::move(context));
    app->executable = root / "bin" / "corvane-tessel";
    app->data_dir = root / "config" / "app.corvane.tessel";
    // The bin folder exists so a case can place uninstall.exe beside the executable.
    std::filesystem::create_directories(root / "bin");
  }
  void TearDown() override {
    if (auto shell = app->state<Shell>()) shell->quitting = true;
    // Ends the start-up window task's 40 s wait, whenever it began.
    for (int i = 0; i < 200 && !app->runtime().wait_idle(std::chrono::milliseconds(20)); ++i) {
      // Each round gives the runtime 20 ms to go idle and otherwise moves the clock 60 s, past the
      // 40 s wait; after 200 rounds the running-task check below fails.
      time->advance(std::chrono::seconds(60));
    }
    ASSERT_EQ(app->runtime().running_tasks(), 0);
    // The app is destroyed while the home variable and its files still exist.
    app.reset();
    home_env.reset();
    std::filesystem::remove_all(root);
  }
  // The marker sits in the app data folder; its presence means the first-run default is not
  // applied.
  std::filesystem::path marker() const { return *app->data_dir / "start-with-windows-set"; }

  std::filesystem::path root;
  std::optional<ScopedEnv> home_env;
  std::shared_ptr<platform::fake::ManualTime> time;
  std::unique_ptr<platform::fake::FakeApp> app;
};

struct FirstRunCase {
  const char* name;
  bool installed;
  bool marker;
  bool enable_fails;
  bool enabled_after;
  bool marker_after;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const FirstRunCase& c, std::ostream* os) {
  *os << c.name;
}

class FirstRunDefaultTest : public FirstRunTest, public ::testing::WithParamInterface<FirstRunCase> {};

TEST_P(FirstRunDefaultTest, AppliesOnlyToAnInstalledCopyWithoutTheMarker) {
  const auto& c = GetParam();
  if (c.installed) std::filesystem::create_directories(root / "bin" / "uninstall.exe");  // a folder counts
  if (c.marker) {
    std::filesystem::create_directories(*app->data_dir);
    std::ofstream(marker()).put('x');
  }
  if (c.enable_fails) app->fail("enable_autostart", "denied");
  auto status = shell::setup(*app, false);
  ASSERT_TRUE(status.ok()) << status.error();
  app->state<Shell>()->quitting = true;
  EXPECT_EQ(app->autostart, c.enabled_after);
  EXPECT_EQ(std::filesystem::exists(marker()), c.marker_after);
  if (c.enable_fails) {
    EXPECT_THAT(read_file(root / "home" / "daemon.log"),
                HasSubstr("[app] couldn't change Start with Windows: denied\n"));
  }
}

// Autostart is enabled only for an installed copy without the marker. An installed copy always
// ends with the marker, even when enabling fails, and a copy that is not installed gets neither.
INSTANTIATE_TEST_SUITE_P(Cases, FirstRunDefaultTest,
                         ::testing::Values(FirstRunCase{"InstalledFirstRun", true, false, false, true, true},
                                           FirstRunCase{"MarkerPresent", true, true, false, false, true},
                                           FirstRunCase{"NotInstalled", false, false, false, false, false},
                                           FirstRunCase{"EnablingFails", true, false, true, false, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FirstRunTest, SetupLogsTheStartUpLineFirstAndDrawsTheOfflineTray) {
  // A failing autostart query does not stop setup.
  app->fail("autostart_enabled", "none");
  ASSERT_TRUE(shell::setup(*app, true).ok());
  app->state<Shell>()->quitting = true;
  auto log = read_file(root / "home" / "daemon.log");
  auto first = log.substr(0, log.find('\n'));
  // The first log line is a number, then the [app] start-up line with the app and platform
  // versions.
  EXPECT_THAT(first,
              ::testing::MatchesRegex("[0-9]+ \\[app\\] corvane tessel app 0\\.1\\.6 \\(fake 1\\.0\\)"));
  ASSERT_TRUE(app->tray);
  EXPECT_EQ(app->tray->tooltip, "Corvane Tessel · not answering");
}

TEST_F(FirstRunTest, ATrayFailureFailsSetupAfterTheStartUpLine) {
  // The menu error is returned unchanged; the Shell state still exists, but it has no tray and no
  // task is left running.
  app->fail("set_menu", "no menu");
  auto status = shell::setup(*app, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no menu");
  EXPECT_TRUE(app->state<Shell>());
  EXPECT_FALSE(app->state<Shell>()->tray.get());
  EXPECT_EQ(app->runtime().running_tasks(), 0);
}

}  // namespace
}  // namespace tessel::testing
