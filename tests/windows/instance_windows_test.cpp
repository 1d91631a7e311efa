// One running program per session: later launches, in this process or another, hand their launch
// to the running program, which hears each one; once it has gone, the next launch is the running one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/instance.h"
#include "platform/os/windows/system_windows.h"
#include "tests/support/heard_launches.h"
#include "tests/windows/support/windows_test_support.h"

namespace tessel::windows_test {
namespace {

using platform::os::InstanceLimits;
using platform::os::Launch;
using namespace std::chrono_literals;

constexpr InstanceLimits kShort = tessel::testing::kShortInstanceLimits;
using Heard = tessel::testing::HeardLaunches;

class InstanceTest : public ::testing::Test {
 protected:
  // A name of this test's own, so tests never meet each other's program.
  std::string identifier_ = "app.corvane.tessel.test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();

  std::unique_ptr<platform::os::InstanceListener> become_running(const InstanceLimits& limits = kShort) {
    auto claim = platform::os::claim_instance(identifier_, {{"first"}, "C:\\"}, limits);
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    if (!claim.ok() || claim->forwarded()) return nullptr;
    claim->listener->serve([this](Launch launch) { heard_.add(std::move(launch)); });
    return std::move(claim->listener);
  }

  // Runs test_child as a second launch; its exit code says what it was (0: handed over).
  DWORD launch_process(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    platform::SpawnOptions options;
    options.program = platform::os::path_text(test_child());
    options.args = {"claim", identifier_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = cwd;
    auto started = platform::ChildProcess::spawn(options);
    if (!std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(started)) return 99;
    auto status = std::get<std::unique_ptr<platform::ChildProcess>>(started)->wait();
    return status.ok() ? static_cast<DWORD>(*status->code) : 98;
  }

  // A launch in this process, which the running program must confirm within `within` and hear.
  void expect_handed_over(const Launch& launch, std::chrono::milliseconds within = kShort.confirm - 200ms) {
    auto before = std::chrono::steady_clock::now();
    auto claim = platform::os::claim_instance(identifier_, launch, kShort);
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_TRUE(claim->forwarded());
    EXPECT_LT(std::chrono::steady_clock::now() - before, within) << "the running program did not confirm";
    EXPECT_EQ(heard_.next(), launch);
  }

  Heard heard_;
};

TEST_F(InstanceTest, ALaterLaunchInThisProcessIsHandedOver) {
  auto running = become_running();
  ASSERT_TRUE(running);
  expect_handed_over({{"--hidden", "a b", "", "Gr\u00fc\u00dfe"}, "D:\\w\u00f6rk"});
}

TEST_F(InstanceTest, ASecondProgramHandsOverItsArgumentsAndFolderAndEnds) {
  // The real bounds: a second program starting under wine on a busy machine may take longer than the short
  // peer bound between connecting and saying its launch.
  auto running = become_running(InstanceLimits{});
  ASSERT_TRUE(running);
  TempFolder folder;
  EXPECT_EQ(launch_process({"--hidden", "x y"}, folder.path()), 0u);
  auto launch = heard_.next();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{"--hidden", "x y"}));
  EXPECT_EQ(launch->cwd, platform::os::path_text(folder.path()));
  EXPECT_EQ(launch_process({"again"}, folder.path()), 0u);
  EXPECT_EQ(heard_.next()->args, std::vector<std::string>{"again"});
}

TEST_F(InstanceTest, TheFirstLaunchOfAnotherProgramIsTheRunningOne) {
  TempFolder folder;
  EXPECT_EQ(launch_process({}, folder.path()), 1u) << "nothing runs under this name";
}

TEST_F(InstanceTest, OnceTheRunningProgramHasGoneTheNextLaunchRuns) {
  auto running = become_running();
  ASSERT_TRUE(running);
  running.reset();
  auto claim = platform::os::claim_instance(identifier_, {{}, "C:\\"});
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_FALSE(claim->forwarded());
}

// A peer of the running program's pipe that is no launch.
platform::windows::Handle raw_peer(const std::string& identifier) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::wstring pipe =
      L"\\\\.\\pipe\\" + platform::windows::widen(identifier) + L"-" + std::to_wstring(session);
  if (!::WaitNamedPipeW(pipe.c_str(), 5000)) return {};
  return platform::windows::Handle(
      ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST_F(InstanceTest, PeersThatSendNoLaunchAreDroppedAndTheNextLaunchIsHeard) {
  auto running = become_running();
  ASSERT_TRUE(running);
  // One sends something else and leaves at once; one leaves without a word.
  for (std::string_view bytes : {"HTTP/1.1 GET", ""}) {
    auto peer = raw_peer(identifier_);
    ASSERT_TRUE(peer) << platform::windows::last_error_text();
    DWORD written;
    if (!bytes.empty())
      ::WriteFile(peer.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  expect_handed_over({{"after"}, "C:\\"});
}

// Peers that connect and say nothing are heard beside every launch, not before it: a launch is confirmed
// at once however many of them wait, also when there are more than the running program hears at once.
TEST_F(InstanceTest, SilentPeersHoldUpNoLaunch) {
  InstanceLimits limits = kShort;
  limits.peer = 20s;  // far longer than a launch waits for its confirmation
  limits.max_peers = 4;
  auto running = become_running(limits);
  ASSERT_TRUE(running);
  struct Case {
    const char* name;
    std::size_t peers;
  };
  const Case cases[] = {{"five silent peers", 5}, {"more than it hears at once", 10}};
  std::vector<platform::windows::Handle> peers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (peers.size() < c.peers) {
      peers.push_back(raw_peer(identifier_));
      ASSERT_TRUE(peers.back()) << platform::windows::last_error_text();
    }
    expect_handed_over({{c.name}, "C:\\"}, 1s);
  }
}

// A launch that holds the mutex and stops keeps later launches waiting only so long; they say what they
// wait for. Past the limit a
// later launch is still handed to the running program; with none running it fails rather than listen
// beside the launch that holds the mutex.
TEST_F(InstanceTest, ALaunchWaitsForAHeldMutexOnlySoLong) {
  struct Case {
    const char* name;
    bool running;
  };
  const Case cases[] = {{"a running program listens", true}, {"nobody listens", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = c.running ? become_running() : nullptr;
    const std::wstring mutex_name = L"Local\\" + platform::windows::widen(identifier_);
    std::promise<void> held, claimed;
    // Another thread, as the mutex is its owner's to take again.
    std::thread holder([&, done = claimed.get_future()] {
      HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
      ::WaitForSingleObject(mutex, INFINITE);
      held.set_value();
      done.wait_for(15s);
      ::ReleaseMutex(mutex);
      ::CloseHandle(mutex);
    });
    held.get_future().wait();
    ::testing::internal::CaptureStderr();
    auto before = std::chrono::steady_clock::now();
    auto claim = platform::os::claim_instance(identifier_, {{"stuck behind"}, "C:\\"}, kShort);
    auto waited = std::chrono::steady_clock::now() - before;
    std::string said = ::testing::internal::GetCapturedStderr();
    claimed.set_value();
    holder.join();
    EXPECT_GE(waited, kShort.claim - 20ms);
    EXPECT_LT(waited, kShort.claim + 1s);
    EXPECT_THAT(said, ::testing::HasSubstr("waiting up to 0.8 s for another launch of this program, which holds "
                                           "the mutex " +
                                           platform::windows::narrow(mutex_name) + "\n"));
    if (c.running) {
      ASSERT_TRUE(claim.ok()) << claim.error();
      EXPECT_TRUE(claim->forwarded());
      EXPECT_EQ(heard_.next(), (Launch{{"stuck behind"}, "C:\\"}));
    } else {
      ASSERT_FALSE(claim.ok());
      EXPECT_EQ(claim.error(), "another launch still holds the mutex " + platform::windows::narrow(mutex_name) +
                                   " after 0.8 s, and no running program listens");
    }
  }
}

// The user this test runs as, as the TOKEN_USER record of its token.
std::vector<unsigned char> this_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (!size || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

TEST_F(InstanceTest, OnlyThisUserMayOpenThePipeAndLaunchesAreStillHeard) {
  auto running = become_running();
  ASSERT_TRUE(running);
  auto user = this_user();
  ASSERT_FALSE(user.empty()) << platform::windows::last_error_text();
  {
    auto peer = raw_peer(identifier_);
    ASSERT_TRUE(peer) << platform::windows::last_error_text();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(peer.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(dacl) << "no DACL lets everyone in";
    EXPECT_EQ(dacl->AceCount, 1);
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    ::LocalFree(descriptor);
  }
  expect_handed_over({{"after"}, "C:\\"});
}

TEST_F(InstanceTest, TheRunningProgramStopsListeningAtOnceWhileAPeerSaysNothing) {
  auto running = become_running(InstanceLimits{});  // the 5 s a real peer is given
  ASSERT_TRUE(running);
  auto peer = raw_peer(identifier_);
  ASSERT_TRUE(peer);
  ::Sleep(100);  // the listener reads from it now
  auto before = std::chrono::steady_clock::now();
  running.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tessel::windows_test
