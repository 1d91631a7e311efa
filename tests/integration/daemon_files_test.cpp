// The daemon's files as this program reads them, and ending a daemon by the id it names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "platform/net/http.h"
#include "platform/os/linux/process_linux.h"
#include "platform/os/process.h"
#include "src/api.h"
#include "src/daemon.h"
#include "src/supervise.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/test_server.h"

namespace tessel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class DaemonFilesTest : public ShellFixture {};

// Each case puts something at home/token, calls read_token and compares the result with either the
// expected token or the exact error text. Success is asserted first, so a mismatch prints what
// actually came back instead of comparing a token with an error.
TEST_F(DaemonFilesTest, TokenIsTheWholeFileTrimmedOrAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    platform::Result<std::string> expected;
  };
  // Every expected error begins with this text, followed by the operating system's message or the
  // reader's own size or encoding reason.
  const std::string prefix = "couldn't read Tessel's token: ";
  // Leading blanks and a trailing CR LF are trimmed. Blanks alone give an empty token, not an
  // error. A folder, or a link to one, is an error. Both 70000 bytes and /dev/zero, which never
  // ends, hit the 65536-byte limit, so the reader must stop at the limit. A 0xff byte fails the
  // UTF-8 check.
  const Case cases[] = {
      {"text with CR LF", [](auto& p) { write_file(p, " s3cret\r\n"); }, std::string("s3cret")},
      {"blanks only", [](auto& p) { write_file(p, " \t\n"); }, std::string()},
      {"missing", [](auto&) {}, platform::err(prefix + "No such file or directory (os error 2)")},
      // Read as nothing before: the program then attached with "Bearer ".
      {"a folder", [](auto& p) { std::filesystem::create_directory(p); },
       platform::err(prefix + "Is a directory (os error 21)")},
      {"a link to a folder", [](auto& p) { std::filesystem::create_directory_symlink("/", p); },
       platform::err(prefix + "Is a directory (os error 21)")},
      {"far too long", [](auto& p) { write_file(p, std::string(70000, 'x')); },
       platform::err(prefix + "the file is longer than 65536 bytes")},
      {"endless", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       platform::err(prefix + "the file is longer than 65536 bytes")},
      {"not UTF-8", [](auto& p) { write_file(p, "s3\xff"); },
       platform::err(prefix + "stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears a folder left by an earlier case. On the link to "/" it removes only the
    // link, never its target.
    std::filesystem::remove_all(home / "token");
    c.make(home / "token");
    auto token = daemon::read_token(home);
    // Asserting here stops the case when its success flag differs, and prints the actual token or
    // error.
    ASSERT_EQ(token.ok(), c.expected.ok()) << (token.ok() ? *token : token.error());
    EXPECT_EQ(token.ok() ? *token : token.error(), c.expected.ok() ? *c.expected : c.expected.error());
  }
}

// A daemon.json whose pid matches the health answer is found. Replaced by a link to /dev/zero,
// which yields bytes without end, the file must count as no daemon.
TEST_F(DaemonFilesTest, ADaemonFileThatCannotBeReadWholeNamesNoDaemon) {
  testsupport::TestServer server([](const testsupport::Received&, testsupport::TestServer::Connection& c) {
    // The health answer gives pid 4242, the same as the file, so the first lookup succeeds.
    c.respond(200, R"({"pid":4242,"launchedBy":"cli"})");
  });
  write_file(home / "daemon.json", R"({"pid":4242,"url":")" + server.url() + "\"}");
  ASSERT_TRUE(daemon::find_running(home));
  // The old file is removed first because create_symlink fails on an existing path.
  std::filesystem::remove(home / "daemon.json");
  std::filesystem::create_symlink("/dev/zero", home / "daemon.json");
  EXPECT_FALSE(daemon::find_running(home));
}

// A daemon that still answers after the shutdown wait and that we hold no handle to is ended by the
// id it names. Whatever that id is, it must not end us, our parents, or everything.
TEST_F(DaemonFilesTest, StoppingADaemonThatNamesAnUnfitIdEndsNothingAndLogsWhy) {
  // Guards named and sent, which the server's thread and the test both touch.
  std::mutex mutex;
  // The pid the health answer reports. Each case sets it so the answer matches daemon.json and the
  // daemon is accepted.
  std::uint32_t named = 0;
  testsupport::TestServer server([&](const testsupport::Received& r, testsupport::TestServer::Connection& c) {
    std::lock_guard lock(mutex);
    // Shutdown is acknowledged, but health keeps answering. stop therefore waits out its shutdown
    // wait and falls back to ending the tree by id.
    if (r.target == "/api/shutdown") return c.respond(204, "");
    c.respond(200, R"({"pid":)" + std::to_string(named) + R"(,"launchedBy":"desktop"})");
  });
  // Records every signal kill_tree would send. The injected sender returns 0 without signalling,
  // so even a failed check here touches no real process.
  std::vector<std::pair<std::int32_t, int>> sent;
  const daemon::TreeEnder end_tree = [&](std::uint32_t pid) {
    return platform::kill_tree(pid, [&](std::int32_t to, int sig) {
      std::lock_guard lock(mutex);
      sent.emplace_back(to, sig);
      return 0;
    });
  };
  // Auto-advance lets stop's clock waits pass at once.
  time->set_auto_advance(true);
  // Each unfit id, with the reason expected in the log. 4294967295 read as int32 is -1, which kill
  // takes as every process the caller may signal.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {4294967295u, "4294967295 is above the largest process id"},
      {1, "process 1 is the system's first process"},
      {static_cast<std::uint32_t>(::getpid()), "process " + std::to_string(::getpid()) + " is this program"},
      {static_cast<std::uint32_t>(::getppid()),
       "process " + std::to_string(::getppid()) + " is an ancestor of this program"},
  };
  for (const auto& [pid, why] : cases) {
    SCOPED_TRACE(pid);
    {
      std::lock_guard lock(mutex);
      named = pid;
    }
    write_file(home / "daemon.json",
               R"({"pid":)" + std::to_string(pid) + R"(,"url":")" + server.url() + "\"}");
    // The log is removed so each case's checks see only that case's lines.
    std::filesystem::remove(home / "daemon.log");
    // shell->child holds no process, so stop has only the named id to act on.
    daemon::stop(shell->child, *shell, AttachedDaemon{server.url(), "tok", api::make_client()}, *time,
                 end_tree);
    EXPECT_THAT(log(), HasSubstr("[app] Tessel didn't stop in time: killing it\n"));
    EXPECT_THAT(log(), HasSubstr("[app] couldn't end Tessel's process tree: " + why));
  }
  // kill_tree must refuse every case before sending anything.
  EXPECT_THAT(sent, IsEmpty());
}

}  // namespace
}  // namespace tessel::testing
