// Ending a process tree by id. No test here sends a real signal to anything it did not start: the
// kill call is replaced by one that records, and passes a signal on only to processes of a tree the
// test started itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/linux/process_linux.h"
#include "platform/os/process.h"
#include "platform/os/process_tree.h"
#include "tests/support/eventually.h"

namespace platform {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct RootCase {
  const char* name;
  std::uint32_t pid;
  std::string error;  // empty: allowed
};

void PrintTo(const RootCase& c, std::ostream* out) {
  *out << c.name;
}

class TreeRootTest : public ::testing::TestWithParam<RootCase> {};

// We are 4000, started by 3999, started by 120, started by the first process.
const Lineage kLineage{4000, {3999, 120, 1}, 4194304};

TEST_P(TreeRootTest, RefusesEveryRootThatIsNoProcessOrHoldsThisProgram) {
  auto checked = check_tree_root(GetParam().pid, kLineage);
  EXPECT_EQ(checked.ok() ? "" : checked.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Pids, TreeRootTest,
    ::testing::Values(
        RootCase{"Zero", 0, "0 is not a process id"},
        RootCase{"FirstProcess", 1, "process 1 is the system's first process"},
        RootCase{"Ourselves", 4000, "process 4000 is this program"},
        RootCase{"Parent", 3999, "process 3999 is an ancestor of this program"},
        RootCase{"Grandparent", 120, "process 120 is an ancestor of this program"},
        RootCase{"AboveTheLargest", 4194305, "4194305 is above the largest process id (4194304)"},
        // As a signed process id these are -1 (every process we may signal), the process group 5 and
        // the smallest negative number.
        RootCase{"AllOnes", 4294967295u, "4294967295 is above the largest process id (4194304)"},
        RootCase{"GroupFive", 4294967291u, "4294967291 is above the largest process id (4194304)"},
        RootCase{"SignBit", 2147483648u, "2147483648 is above the largest process id (4194304)"},
        RootCase{"Sibling", 4001, ""}, RootCase{"TheLargest", 4194304, ""}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

// Records every signal kill_tree sends through it; passes it on only to the processes the test started.
class SignalRecorder {
 public:
  explicit SignalRecorder(std::vector<std::int32_t> started = {}) : started_(std::move(started)) {}

  SignalSender sender() {
    return [this](std::int32_t pid, int sig) {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(pid, sig);
      if (std::find(started_.begin(), started_.end(), pid) == started_.end()) return 0;
      return ::kill(pid, sig);
    };
  }

  std::vector<std::pair<std::int32_t, int>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::vector<std::int32_t> started_;
  std::mutex mutex_;
  std::vector<std::pair<std::int32_t, int>> sent_;
};

TEST(KillTree, RefusedRootsSendNoSignalAtAll) {
  // One of our own threads: its id would end this whole program.
  std::promise<std::uint32_t> thread_id;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    thread_id.set_value(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto thread_pid = thread_id.get_future().get();

  SignalRecorder recorder;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0 is not a process id"},
      {1, "process 1 is the system's first process"},
      {self, "process " + std::to_string(self) + " is this program"},
      {parent, "process " + std::to_string(parent) + " is an ancestor of this program"},
      {4294967295u, "4294967295 is above the largest process id"},
      {4294967291u, "4294967291 is above the largest process id"},
      {thread_pid,
       std::to_string(thread_pid) + " is a thread of process " + std::to_string(self) + ", not a process"},
  };
  for (const auto& [pid, error] : cases) {
    SCOPED_TRACE(pid);
    auto killed = kill_tree(pid, recorder.sender());
    ASSERT_FALSE(killed.ok());
    EXPECT_THAT(killed.error(), ::testing::StartsWith(error));
  }
  done = true;
  thread.join();
  EXPECT_THAT(recorder.sent(), IsEmpty());
}

TEST(KillTree, OurLineageIsReadFromTheSystem) {
  auto lineage = current_lineage();
  EXPECT_EQ(lineage.self, static_cast<std::uint32_t>(::getpid()));
  ASSERT_FALSE(lineage.ancestors.empty());
  EXPECT_EQ(lineage.ancestors.front(), static_cast<std::uint32_t>(::getppid()));
  EXPECT_GE(lineage.max_pid, lineage.self);
}

std::unique_ptr<ChildProcess> start(const std::string& script) {
  // Output elsewhere: a process left over by a failed test must not hold the test runner's pipe.
  auto started = ChildProcess::spawn({"/bin/sh", {"-c", script}, {}, {}, "/dev/null"});
  if (!std::holds_alternative<std::unique_ptr<ChildProcess>>(started)) return nullptr;
  return std::get<std::unique_ptr<ChildProcess>>(std::move(started));
}

// State and parent of a process, from /proc; none once it is gone.
std::optional<std::pair<char, std::uint32_t>> stat_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  char state = 0;
  std::uint32_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return std::pair(state, parent);
}

std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto child = static_cast<std::uint32_t>(std::stoul(name));
    if (auto stat = stat_of(child); stat && stat->second == pid) out.push_back(child);
  }
  return out;
}

bool ended(std::uint32_t pid) {
  auto stat = stat_of(pid);
  return !stat || stat->first == 'Z' || stat->first == 'X';
}

TEST(KillTree, EndsTheTreeOfTheRootAndNothingBesideIt) {
  auto tree = start("sleep 300 & sleep 300 & wait");
  auto sibling = start("exec sleep 300");  // no child of its own to leave behind
  ASSERT_TRUE(tree && sibling);
  tessel::testing::eventually([&] { return children_of(tree->pid()).size() >= 2; });
  auto grandchildren = children_of(tree->pid());
  ASSERT_EQ(grandchildren.size(), 2u);

  std::vector<std::int32_t> expected{static_cast<std::int32_t>(tree->pid())};
  for (auto pid : grandchildren) expected.push_back(static_cast<std::int32_t>(pid));
  {
    SignalRecorder recorder(expected);
    ASSERT_TRUE(kill_tree(tree->pid(), recorder.sender()).ok());
    std::vector<std::int32_t> stopped, killed;
    for (auto [pid, sig] : recorder.sent()) (sig == SIGSTOP ? stopped : killed).push_back(pid);
    EXPECT_THAT(stopped, UnorderedElementsAreArray(expected));
    EXPECT_THAT(killed, UnorderedElementsAreArray(expected));
  }
  auto status = tree->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  for (auto pid : grandchildren) EXPECT_TRUE(ended(pid)) << "grandchild " << pid << " still runs";

  auto still = sibling->try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(*still) << "the sibling was ended too";
  ASSERT_TRUE(sibling->kill().ok());
  (void)sibling->wait();
}

}  // namespace
}  // namespace platform
