// Where the daemon's home is, and what the daemon is told of it.

#include "src/daemon.h"

#include <gmock/gmock.h>

#include "src/supervise.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_fixture.h"

namespace tessel::testing {
namespace {

struct HomeCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;  // on top of HOME=/home/tester and nothing else
  // The expected folder; it is empty when CORVANE_TESSEL_HOME is set to the empty string.
  std::string home;
};

TEST(DaemonHome, FromTheEnvironmentAsRead) {
  // The cases show the order of preference: CORVANE_TESSEL_HOME as given, even when empty or
  // relative; then LOCALAPPDATA; then USERPROFILE with AppData/Local; then an absolute
  // XDG_DATA_HOME; and last HOME/.local/share, where a relative or empty XDG_DATA_HOME is ignored.
  const HomeCase cases[] = {
      {"default", {}, "/home/tester/.local/share/Corvane/Ostrel"},
      {"own variable", {{"CORVANE_TESSEL_HOME", "/srv/tessel"}}, "/srv/tessel"},
      {"own variable empty", {{"CORVANE_TESSEL_HOME", ""}}, ""},
      {"own variable relative", {{"CORVANE_TESSEL_HOME", "rel/home"}}, "rel/home"},
      {"local app data", {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}}, "/l/Corvane/Ostrel"},
      {"profile", {{"USERPROFILE", "/u"}, {"XDG_DATA_HOME", "/d"}}, "/u/AppData/Local/Corvane/Ostrel"},
      {"data home", {{"XDG_DATA_HOME", "/d"}}, "/d/Corvane/Ostrel"},
      {"relative data home", {{"XDG_DATA_HOME", "d"}}, "/home/tester/.local/share/Corvane/Ostrel"},
      {"empty data home", {{"XDG_DATA_HOME", ""}}, "/home/tester/.local/share/Corvane/Ostrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable that decides the home is cleared first, so the machine's own environment
    // cannot change a case.
    std::map<std::string, std::optional<std::string>> env = {{"CORVANE_TESSEL_HOME", std::nullopt},
                                                             {"LOCALAPPDATA", std::nullopt},
                                                             {"USERPROFILE", std::nullopt},
                                                             {"XDG_DATA_HOME", std::nullopt},
                                                             {"HOME", "/home/tester"}};
    // The case's own variables then replace the cleared ones.
    for (const auto& [name, value] : c.env) env[name] = value;
    ScopedEnv scoped(env);
    EXPECT_EQ(daemon_home().string(), c.home);
  }
}

// The daemon runs in its script's folder: a relative home reaches it resolved against our working folder.
TEST(DaemonCommand, RelativeHomeIsGivenToTheDaemonFromTheWorkingFolder) {
  ScopedEnv env(
      {{"CORVANE_TESSEL_NODE", "/usr/bin/node"}, {"CORVANE_TESSEL_ENTRY", "/opt/tessel/tessel.mjs"}});
  const auto working = std::filesystem::current_path();
  // An empty home becomes the working folder itself, a relative one is joined to it, and an
  // absolute one is passed on as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"", working.string()},
      {"rel/home", (working / "rel/home").string()},
      {"/srv/tessel", "/srv/tessel"},
  };
  for (const auto& [home, given] : cases) {
    SCOPED_TRACE("home '" + home + "'");
    auto command = daemon::daemon_command(home, std::nullopt);
    ASSERT_TRUE(command) << command.error();
    EXPECT_THAT(command->args, ::testing::ElementsAre("/opt/tessel/tessel.mjs", "daemon", "--home", given,
                                                      "--launched-by", "desktop"));
    // The working folder is the one holding the CORVANE_TESSEL_ENTRY script.
    EXPECT_EQ(command->current_dir, std::filesystem::path("/opt/tessel"));
  }
}

class DaemonStartTest : public ShellFixture {};

TEST_F(DaemonStartTest, HomeThatCannotBeMadeShowsTheBareErrorAndNamesTheFolderOnStandardError) {
  // Paths that do not exist, so the daemon could not start even if its home could be made.
  ScopedEnv env(
      {{"CORVANE_TESSEL_NODE", "/nonexistent/node"}, {"CORVANE_TESSEL_ENTRY", "/nonexistent/tessel.mjs"}});
  write_file(home / "file", "not a folder");
  // A folder below a plain file cannot be created, so making it fails with Not a directory.
  auto unmakeable = home / "file" / "tessel";
  // The shell under test is given this home, with no second setting.
  app->manage(std::make_shared<Shell>(unmakeable, std::nullopt));

  ::testing::internal::CaptureStderr();
  shell::start_supervision(*app);
  auto code = app->wait_for_exit(std::chrono::seconds(10));
  app->runtime().wait_idle();
  auto standard_error = ::testing::internal::GetCapturedStderr();

  // The program exits with 1 after showing the error box.
  EXPECT_EQ(code, 1);
  // The error box shows only the bare system error; the folder is named on standard error alone.
  EXPECT_THAT(app->calls_starting("error_box_blocking "),
              ::testing::ElementsAre(
                  "error_box_blocking Corvane Tessel couldn't start|Not a directory (os error 20)"));
  EXPECT_EQ(standard_error,
            "Corvane Tessel couldn't start: Not a directory (os error 20) (Tessel's home folder: " +
                unmakeable.string() + ")\n");
}

}  // namespace
}  // namespace tessel::testing
