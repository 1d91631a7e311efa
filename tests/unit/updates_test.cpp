// The pending-update slot, the notification and the commands' answers without a feed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "src/update_commands.h"
#include "src/updates.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/scoped_env.h"

namespace tessel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pending update with the given version and a short, non-empty byte payload.
updates::PendingUpdate pending(std::string version) {
  updates::PendingUpdate p;
  p.update.version = std::move(version);
  p.bytes = {1, 2, 3};
  return p;
}

// Reads daemon.log under the home directory and keeps only what follows each line's "[app] " tag,
// so timestamps and prefixes do not affect comparisons.
std::vector<std::string> log_messages(const std::filesystem::path& home) {
  std::vector<std::string> out;
  std::istringstream in(read_file(home / "daemon.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("[app] ") + 6));
  return out;
}

using UpdatesTest = ShellFixture;

// A second store replaces the held update. The status JSON escapes the quotes in the version.
TEST_F(UpdatesTest, StatusIsIdleThenReadyWithTheVersionEscaped) {
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"idle"})");
  updates::store_pending(*shell, pending("0.1.7"));
  updates::store_pending(*shell, pending("0.2.0-\"rc\""));  // replaces the one held
  EXPECT_EQ(updates::pending_version(*shell), "0.2.0-\"rc\"");
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"ready","version":"0.2.0-\"rc\""})");
}

// With an update already held, the check returns AlreadyPending and its version without reaching a
// feed. Nothing is reported or logged, and the update lock is left free.
TEST_F(UpdatesTest, PendingUpdateEndsEveryCheckAtOnceWithoutTheFeed) {
  updates::store_pending(*shell, pending("0.1.7"));
  auto outcome = updates::check_and_download(*app, "CORVANE_DESKTOP_UPDATE_URL", *shell);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->kind, updates::CheckOutcome::Kind::AlreadyPending);
  EXPECT_EQ(outcome->version, "0.1.7");
  attach();
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"0.1.7"})");
  // Waits for background work so the checks below cannot pass before a late report or log line
  // arrives.
  app->runtime().wait_idle();
  EXPECT_TRUE(sent_reports().empty());
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));
  EXPECT_FALSE(shell->update_lock.locked());
}

// The first notification succeeds; fail() makes the second fail. Both calls are recorded with
// title and body joined by "|", but only the failure is logged.
TEST_F(UpdatesTest, NotificationFailureIsLogged) {
  updates::notify_update_ready(*app, "0.1.7");
  app->fail("notify", "no notification server");
  updates::notify_update_ready(*app, "0.1.7");
  EXPECT_THAT(
      app->calls_starting("notify"),
      ElementsAre("notify Corvane Tessel 0.1.7 is ready|Restart from the tray when no one is streaming, or "
                  "it installs when you quit.",
                  "notify Corvane Tessel 0.1.7 is ready|Restart from the tray when no one is streaming, or "
                  "it installs when you quit."));
  EXPECT_THAT(log_messages(home),
              ElementsAre("couldn't show the update notification: no notification server"));
}

// Installing with nothing pending is a success and sets no exit code.
TEST_F(UpdatesTest, InstallWithNothingPendingSucceedsAndUnknownProgramFilePutsTheUpdateBack) {
  EXPECT_TRUE(updates::install_pending(*app, true).ok());
  EXPECT_FALSE(app->exit_code());

  updates::store_pending(*shell, pending("0.1.7"));
  auto installed = updates::install_pending(*app, true);  // the fake knows no program file
  // When the program file cannot be found, the install fails, the update goes back into the slot,
  // and the program does not exit.
  ASSERT_FALSE(installed.ok());
  EXPECT_THAT(installed.error(), HasSubstr("couldn't find the program file"));
  EXPECT_EQ(updates::pending_version(*shell), "0.1.7");
  EXPECT_FALSE(app->exit_code());
}

// The insecure-protocol warning is not deduplicated: two passes log two identical lines.
TEST_F(UpdatesTest, InsecureOverrideIsLoggedEveryPass) {
  {
    ScopedEnv env("CORVANE_DESKTOP_UPDATE_URL", "http://feed.example");
    updates::run_update_pass(*app, "CORVANE_DESKTOP_UPDATE_URL");
    updates::run_update_pass(*app, "CORVANE_DESKTOP_UPDATE_URL");
  }
  const std::string line =
      "app updates: The configured updater endpoint must use a secure protocol like `https`.";
  EXPECT_THAT(log_messages(home), ElementsAre(line, line));
}

// A check goes through the transfers the program registered in the application's shared state (its own process
// in the program); without any, it fails with a clear text and asks no one.
TEST_F(UpdatesTest, ChecksGoThroughTheTransfersTheProgramRegistered) {
  // Without a Transfers object in the shared state, the check fails with this exact text.
  EXPECT_EQ(updates::check_and_download(*app, "CORVANE_DESKTOP_UPDATE_URL", *shell).error(),
            "this program has no way to reach its update feeds");

  // A transfer that records the endpoints it is asked for and reports that no release was found.
  struct Recording : platform::updater::Transfers {
    std::vector<std::string> asked;
    platform::Result<std::optional<platform::updater::Release>> fetch_release(
        const std::vector<std::string>& endpoints, const platform::updater::Limits&) override {
      asked.insert(asked.end(), endpoints.begin(), endpoints.end());
      return std::optional<platform::updater::Release>();
    }
    platform::Result<std::vector<std::uint8_t>> fetch_package(const std::string&,
                                                              const platform::updater::Limits&) override {
      // Never reached here: when no release is found, there is no package to fetch.
      return platform::err("not asked for");
    }
  };
  auto transfers = std::make_shared<Recording>();
  // Registers the transfer in the app's shared state, where check_and_download looks for it.
  app->manage<platform::updater::Transfers>(transfers);
  auto outcome = updates::check_and_download(*app, "CORVANE_DESKTOP_UPDATE_URL", *shell);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->kind, updates::CheckOutcome::Kind::UpToDate);
  // No override and no channel are set, so the configured default endpoint is asked unchanged.
  EXPECT_THAT(transfers->asked, ElementsAre(std::string(config::kUpdateEndpoint)));
}

}  // namespace
}  // namespace tessel::testing
