// The update transfers in a process of their own, against processes that misbehave once they have the request:
// each gives a clear error within the request's bound plus the margin, never a hang, and no process is left
// behind; a process started by anything but the program refuses to run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/os/embedded_module.h"
#include "platform/update/transfer_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

#ifdef TESSEL_TRANSFER_CHILD

namespace platform::updater {
namespace {

using ::testing::HasSubstr;
using tessel::testing::read_file;
using tessel::testing::ScopedEnv;
namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* mode;  // how the process misbehaves (tests/support/transfer_child.cpp)
  std::string error;
};

class TransferProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_file = fs::temp_directory_path() / ("tessel-transfer-" + std::to_string(::getpid()) + ".pid");
    fs::remove(pid_file);
    limits.feed = std::chrono::milliseconds(200);
    limits.download = std::chrono::milliseconds(200);
    limits.package_bytes = 1 << 20;
  }
  void TearDown() override { fs::remove(pid_file); }

  std::shared_ptr<Transfers> transfers() const {
    return process_transfers({.program = TESSEL_TRANSFER_CHILD, .margin = std::chrono::seconds(1), .extra_ca_file = {}});
  }

  // Runs `call` with the process misbehaving as `mode`; checks that it was bounded and left no process.
  template <class Call>
  auto misbehaving(const char* mode, Call call) {
    fs::remove(pid_file);
    ScopedEnv env({{"TESSEL_TEST_TRANSFER_CHILD", mode}, {"TESSEL_TEST_TRANSFER_PID_FILE", pid_file.string()}});
    auto started = std::chrono::steady_clock::now();
    auto result = call();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(fs::exists(pid_file)) << "the process did not start";
    if (fs::exists(pid_file)) {
      pid_t pid = std::stoi(read_file(pid_file));
      errno = 0;
      EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " is left behind";
      EXPECT_EQ(errno, ESRCH);
    }
    return result;
  }

  fs::path pid_file;
  Limits limits;
  const std::vector<std::string> endpoints = {"https://127.0.0.1:9/latest.json"};
};

TEST_F(TransferProcessTest, AProcessThatStopsDiesOrAnswersGarbageGivesAClearErrorWithinItsBound) {
  const Case cases[] = {
      {"stopped", "stop", "the update transfer did not answer within 1200 ms"},
      {"killed mid-answer", "die", "the update transfer ended before it answered (signal 9)"},
      {"ended without an answer", "exit", "the update transfer ended before it answered (exit code 4)"},
      {"not JSON", "garbage", "the update transfer's answer can't be read: not a JSON object"},
      {"an answer larger than any", "oversized",
       "the update transfer's answer of 2147483647 bytes is longer than the 2112 KiB allowed"},
      {"a package where a release was asked for", "huge package",
       "the update transfer answered a package where a release was asked for"},
      {"more than its answer", "more than its answer", "the update transfer wrote more than its answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = misbehaving(c.mode, [&] { return transfers()->fetch_release(endpoints, limits); });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(TransferProcessTest, APackageLargerThanItsLimitOrCutShortIsRefused) {
  const Case cases[] = {
      {"larger than the limit", "huge package",
       "couldn't download the update: the update transfer offered a package of 1099511627776 bytes, more than "
       "the 1 MiB allowed"},
      {"cut short", "short package",
       "couldn't download the update: the update transfer ended before it answered (exit code 0)"},
      {"stopped", "stop", "couldn't download the update: the update transfer did not answer within 1200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = misbehaving(c.mode, [&] { return transfers()->fetch_package("https://127.0.0.1:9/p", limits); });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(TransferProcessTest, AProcessThatGoesSilentAfterItsAnswerIsEndedAndTheAnswerKept) {
  auto got = misbehaving("silent after its answer", [&] { return transfers()->fetch_release(endpoints, limits); });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(*got);
}

TEST_F(TransferProcessTest, AProgramThatCannotStartIsAnError) {
  auto got = process_transfers({.program = "/nonexistent/program", .margin = std::chrono::seconds(10), .extra_ca_file = {}})->fetch_release(endpoints, limits);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "couldn't start the update transfer: No such file or directory");
}

// The flag is for the program's own use: a start whose socket was made by another process than its parent (here
// a shell between them), or that has no socket at all, ends at once.
TEST(TransferProcessStart, ItRefusesToRunUnlessItsParentMadeItsSocket) {
  auto err_file = fs::temp_directory_path() / ("tessel-transfer-" + std::to_string(::getpid()) + ".err");
  for (std::string command : {std::string("\"$0\" ") + kTransferProcessFlag + " 2>\"$1\"; exit $?",
                              std::string("exec 3<&-; \"$0\" ") + kTransferProcessFlag + " 2>\"$1\"; exit $?"}) {
    SCOPED_TRACE(command);
    auto started =
        os::start_helper_process("/bin/sh", {"sh", "-c", command, TESSEL_TRANSFER_CHILD, err_file.string()});
    ASSERT_TRUE(started.ok()) << started.error();
    ::close(started->socket);
    int status = 0;
    ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(read_file(err_file),
              std::string("update transfer: ") + kTransferProcessFlag + " is for the program's own use\n");
  }
  fs::remove(err_file);
}

}  // namespace
}  // namespace platform::updater

#endif
