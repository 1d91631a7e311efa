// The desktop's URL opener is watched until it gives its verdict: the exit status and the last line it
// printed, within a bound.

#include <gtest/gtest.h>

#include "platform/fake/manual_time.h"
#include "platform/os/opener.h"

namespace tessel::testing {
namespace {

platform::SpawnOptions shell_script(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

struct OpenerCase {
  const char* name;
  const char* script;
  const char* error;  // nullptr: success
};
[[maybe_unused]] void PrintTo(const OpenerCase& c, std::ostream* os) {
  *os << c.name;
}

TEST(UrlOpenerTest, ReportsTheExitStatusAndTheLastLineItPrinted) {
  const std::string long_line(1000, 'x');
  const OpenerCase cases[] = {
      {"exits with 0", "echo opening; exit 0", nullptr},
      {"no handler",
       "echo 'x-www-browser: not found' >&2; echo \"xdg-open: no method available for opening "
       "'https://e.test/'\" >&2; "
       "exit 3",
       "/bin/sh failed (exit code 3): xdg-open: no method available for opening 'https://e.test/'"},
      {"silent failure", "exit 4", "/bin/sh failed (exit code 4)"},
      {"killed", "kill -9 $$", "/bin/sh failed (signal 9)"},
  };
  platform::RealTime time;  // only a bound: each case ends as soon as the script does
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = platform::run_opener(shell_script(c.script), time, {.wait = std::chrono::seconds(30)});
    if (c.error) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.error);
    } else {
      EXPECT_TRUE(status.ok()) << status.error();
    }
  }
}

TEST(UrlOpenerTest, KeepsTheEndOfAnEndlessLineWithoutSplittingACharacter) {
  platform::RealTime time;
  // 500 two-byte characters and "END"; the last 42 bytes begin in the middle of one.
  auto status = platform::run_opener(
      shell_script("for i in $(seq 500); do printf '\\303\\251'; done; printf END; exit 1"), time,
      {.wait = std::chrono::seconds(30), .output = 42});
  ASSERT_FALSE(status.ok());
  std::string tail;
  for (int i = 0; i < 19; ++i) tail += "\u00e9";
  EXPECT_EQ(status.error(), "/bin/sh failed (exit code 1): \u2026" + tail + "END");
}

TEST(UrlOpenerTest, AnOpenerStillRunningAtTheBoundHasDoneItsPart) {
  platform::fake::ManualTime time(/*auto_advance=*/true);
  auto status = platform::run_opener(shell_script("sleep 5"), time, {.wait = std::chrono::seconds(5)});
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_GE(time.now() - platform::TimePoint{}, std::chrono::seconds(5));
}

TEST(UrlOpenerTest, AMissingOpenerIsAnError) {
  platform::RealTime time;
  platform::SpawnOptions options;
  options.program = "tessel-no-such-opener";
  auto status = platform::run_opener(options, time);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "couldn't run tessel-no-such-opener: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessel::testing
