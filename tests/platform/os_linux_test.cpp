// The Linux side of the system seams: the daemon's runtime beside the program, the desktop's folders,
// start with the session through the autostart entry, thread names.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/os/autostart.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/thread_name.h"
#include "src/daemon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// Both variables are unset for the test's span, so the expected command depends only on the
// arguments and on where this test program itself lives.
TEST(DaemonCommandTest, RunsNodeBesideTheProgramOnTheScriptInTheResourceFolder) {
  ScopedEnv env({{"CORVANE_TESSEL_NODE", std::nullopt}, {"CORVANE_TESSEL_ENTRY", std::nullopt}});
  auto command = daemon::daemon_command("/h/Corvane/Ostrel", fs::path("/opt/tessel"));
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->program, (platform::current_executable()->parent_path() / "node").string());
  EXPECT_EQ(command->args, (std::vector<std::string>{"/opt/tessel/tessel/tessel.mjs", "daemon", "--home",
                                                     "/h/Corvane/Ostrel", "--launched-by", "desktop"}));
  EXPECT_EQ(command->current_dir, fs::path("/opt/tessel/tessel"));
  EXPECT_EQ(daemon::plain_path("\\\\?\\C:\\x").native(), "C:\\x") << "the verbatim prefix goes on any system";
}

// `given` is handed to name_this_thread; `shown` is what the kernel then reports for that thread.
struct ThreadNameCase {
  const char* name;
  std::string given;
  std::string shown;
};
void PrintTo(const ThreadNameCase& c, std::ostream* os) {
  *os << c.name;
}

// What the system shows as the calling thread's name.
std::string shown_name() {
  // The task folder of this thread's id is read because /proc/self/comm would give the main
  // thread's name, not the calling thread's.
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The kernel keeps 15 bytes of a name; "fourteen bytes" plus a two-byte é is 16, so the whole é
// goes, while "twelve bytes" plus a three-byte € is exactly 15 and only "!" is dropped.
TEST(ThreadNameTest, ShowsTheNameCutToWhatTheKernelKeepsAtACharactersBoundary) {
  const ThreadNameCase cases[] = {
      {"short", "wv-reader", "wv-reader"},
      {"exactly fifteen bytes", "start-up window", "start-up window"},
      {"longer: cut", "restartToUpdate-now", "restartToUpdate"},
      {"a two-byte character across the limit", "fourteen bytes\u00e9", "fourteen bytes"},
      {"a three-byte character across the limit", "thirteen byte\u20ac", "thirteen byte"},
      {"a character ending at the limit", "twelve bytes\u20ac!", "twelve bytes\u20ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    // Each case names a thread of its own, so the test runner's thread keeps its name; join()
    // finishes the write to `shown` before it is compared.
    std::thread([&] {
      platform::os::name_this_thread(c.given);
      shown = shown_name();
    }).join();
    EXPECT_EQ(shown, c.shown);
  }
}

class SessionStartTest : public ::testing::Test {
 protected:
  // Declared before config_, so the folder path exists when config_ points XDG_CONFIG_HOME at it;
  // the process id keeps parallel runs apart.
  fs::path dir_ = fs::temp_directory_path() / ("tessel-session-start-" + std::to_string(::getpid()));
  ScopedEnv config_{{{"XDG_CONFIG_HOME", dir_.string()}}};
  platform::os::AutostartEntry entry_{"app.corvane.tessel", "Corvane Tessel", "/opt/tessel/corvane-tessel"};
  // The destructor body runs before the members are destroyed, so the folder is removed while the
  // variable still names it.
  ~SessionStartTest() override { fs::remove_all(dir_); }
};

TEST_F(SessionStartTest, IsTheAutostartEntryNamedAfterTheIdentifier) {
  // The folder is fresh, so no entry exists yet.
  EXPECT_FALSE(platform::os::autostart_enabled(entry_).value());
  ASSERT_TRUE(platform::os::enable_autostart(entry_).ok());
  EXPECT_TRUE(platform::os::autostart_enabled(entry_).value());
  auto text = read_file(dir_ / "autostart" / "app.corvane.tessel.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/tessel/corvane-tessel\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Corvane Tessel\n"), std::string::npos) << text;
  ASSERT_TRUE(platform::os::disable_autostart(entry_).ok());
  EXPECT_FALSE(platform::os::autostart_enabled(entry_).value());
  // With XDG_CONFIG_HOME set, the roaming data folder is that folder itself.
  EXPECT_EQ(platform::os::roaming_data_dir().value(), dir_);
}

}  // namespace
}  // namespace tessel::testing
