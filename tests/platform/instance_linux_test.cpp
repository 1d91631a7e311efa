// One running program per user, against the real folder and socket: later launches hand their launch
// to the running program, which hears each one whatever its peers do; once it has gone, the next
// launch is the running one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/instance.h"
#include "tests/support/heard_launches.h"
#include "tests/support/scoped_env.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr InstanceLimits kShort = tessel::testing::kShortInstanceLimits;
using Heard = tessel::testing::HeardLaunches;

// A fresh runtime folder of its own for each test, removed after it.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string name = (fs::temp_directory_path() / "tessel-instance-XXXXXX").string();
    if (::mkdtemp(name.data())) path_ = name;
  }
  ~RuntimeFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connected to the socket at `path`, as a peer that is no launch; -1 when nothing listens.
Fd raw_peer(const fs::path& path) {
  Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return peer;
}

// What the other end sent before it closed, waiting at most `timeout`; none when it stayed open.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// The descriptors this process has open (the listing's own is closed by the time this returns).
std::set<int> open_descriptors() {
  std::vector<int> listed;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    listed.push_back(std::stoi(entry.path().filename()));
  std::set<int> open;
  for (int fd : listed)
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  return open;
}

class InstanceTest : public ::testing::Test {
 protected:
  // The private folder the identifier's program uses here.
  fs::path dir() const { return runtime_.path() / (identifier_ + "-" + std::to_string(::getuid())); }
  fs::path socket_path() const { return dir() / "instance.sock"; }

  std::unique_ptr<InstanceListener> become_running(const InstanceLimits& limits = kShort) {
    auto claim = claim_instance(identifier_, {{"first"}, "/"}, limits);
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    if (!claim.ok() || claim->forwarded()) return nullptr;
    claim->listener->serve([this](Launch launch) { heard_.add(std::move(launch)); });
    return std::move(claim->listener);
  }

  // A later launch, which the running program must confirm within `within` (the launch gives up
  // waiting for the byte after kShort.confirm) and hear.
  void expect_handed_over(const Launch& launch, std::chrono::milliseconds within = kShort.confirm - 200ms) {
    auto before = std::chrono::steady_clock::now();
    auto claim = claim_instance(identifier_, launch, kShort);
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_TRUE(claim->forwarded());
    EXPECT_LT(std::chrono::steady_clock::now() - before, within) << "the running program did not confirm";
    EXPECT_EQ(heard_.next(), launch);
  }

  RuntimeFolder runtime_;
  tessel::testing::ScopedEnv env_{{{"XDG_RUNTIME_DIR", runtime_.path().string()}}};
  std::string identifier_ = "app.corvane.tessel.test";
  Heard heard_;
};

TEST_F(InstanceTest, TheFirstLaunchListensInAPrivateFolderOnDescriptorsClosedOnExec) {
  ASSERT_FALSE(runtime_.path().empty());
  auto before = open_descriptors();
  auto claim = claim_instance(identifier_, {{}, "/"});
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_FALSE(claim->forwarded());

  struct stat st {};
  ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto after = open_descriptors();
  int opened = 0;
  for (int fd : after) {
    if (before.count(fd)) continue;
    ++opened;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(opened, 1) << "the listener holds its socket";
}

TEST_F(InstanceTest, LaterLaunchesAreHandedOverWithTheirArgumentsAndFolder) {
  auto running = become_running();
  ASSERT_TRUE(running);
  struct Case {
    const char* name;
    Launch launch;
  };
  const Case cases[] = {
      {"nothing", {{}, ""}},
      {"blanks, empty and unicode",
       {{"--hidden", "a b", "", "Gr\u00fc\u00dfe", "\xff not UTF-8"}, "/home/w \u00f6rk"}},
      // More than a socket buffer holds: both ends move it in many pieces.
      {"longer than a socket buffer", {{std::string(600 * 1024, 'x'), "end"}, "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_handed_over(c.launch);
  }
}

TEST_F(InstanceTest, FirstLaunchesAtTheSameMomentMakeOneRunningProgramThatHearsTheOthers) {
  constexpr int kLaunches = 16;
  std::latch start(kLaunches);
  std::mutex mutex;
  std::vector<std::unique_ptr<InstanceListener>> running;
  int forwarded = 0;
  std::vector<std::thread> launches;
  for (int i = 0; i < kLaunches; ++i)
    launches.emplace_back([&, i] {
      start.arrive_and_wait();
      auto claim = claim_instance(identifier_, {{std::to_string(i)}, "/"});
      std::lock_guard lock(mutex);
      ASSERT_TRUE(claim.ok()) << claim.error();
      if (claim->forwarded()) {
        ++forwarded;
        return;
      }
      claim->listener->serve([this](Launch launch) { heard_.add(std::move(launch)); });
      running.push_back(std::move(claim->listener));
    });
  for (auto& launch : launches) launch.join();
  EXPECT_EQ(running.size(), 1u);
  EXPECT_EQ(forwarded, kLaunches - 1);
  for (int i = 0; i < forwarded; ++i) EXPECT_TRUE(heard_.next()) << i;
}

TEST_F(InstanceTest, PeersThatSendNoLaunchAreDroppedAndDoNotHoldUpTheNextLaunch) {
  auto running = become_running();
  ASSERT_TRUE(running);
  struct Case {
    const char* name;
    std::string bytes;
    bool stays;  // keeps its end open, unlike a peer that leaves at once
  };
  const std::string partial = encode_launch({{"cut short"}, "/"}).substr(0, 9);
  const Case cases[] = {
      {"says nothing", "", true},
      {"sends part of a launch", partial, true},
      {"sends something else", "GET / HTTP/1.1\r\n\r\n", true},
      {"leaves without a word", "", false},
  };
  std::vector<Fd> peers;
  for (const auto& c : cases) {
    Fd peer = raw_peer(socket_path());
    ASSERT_GE(peer.fd, 0) << c.name << ": " << std::strerror(errno);
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(peer.fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    }
    if (c.stays) peers.push_back(std::move(peer));
  }
  // Each silent peer holds the listener for at most the peer timeout; the launch is confirmed then.
  expect_handed_over({{"after"}, "/"});
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(read_until_closed(peers[i].fd, 2s), "") << "dropped without a confirmation";
  }
}

// Peers that connect and say nothing are heard beside every launch, not before it: a launch is confirmed
// at once however many of them wait, also when there are more than the running program hears at once.
TEST_F(InstanceTest, SilentPeersHoldUpNoLaunch) {
  InstanceLimits limits = kShort;
  limits.peer = 20s;  // far longer than a launch waits for its confirmation
  limits.max_peers = 8;
  auto running = become_running(limits);
  ASSERT_TRUE(running);
  struct Case {
    const char* name;
    int peers;
  };
  const Case cases[] = {{"five silent peers", 5}, {"more than it hears at once", 20}};
  std::vector<Fd> peers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (static_cast<int>(peers.size()) < c.peers) {
      peers.push_back(raw_peer(socket_path()));
      ASSERT_GE(peers.back().fd, 0) << std::strerror(errno);
    }
    expect_handed_over({{c.name}, "/"}, 1s);
  }
  // Of the peers beyond the limit, the ones that waited longest were given up, without a confirmation.
  EXPECT_EQ(read_until_closed(peers.front().fd, 2s), "");
  EXPECT_EQ(read_until_closed(peers.back().fd, 200ms), std::nullopt) << "the newest is still heard";
}

// Peers that the running program has not taken yet are taken together; a launch among them is heard
// however many silent peers come after it.
TEST_F(InstanceTest, ALaunchIsHeardAheadOfMoreSilentPeersThanItHearsAtOnce) {
  InstanceLimits limits = kShort;
  limits.peer = 20s;
  limits.max_peers = 4;
  auto claim = claim_instance(identifier_, {{"first"}, "/"}, limits);
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_FALSE(claim->forwarded());
  // Until it serves, every peer waits in the socket's queue: a launch, then ten peers that say nothing.
  Fd launch = raw_peer(socket_path());
  ASSERT_GE(launch.fd, 0) << std::strerror(errno);
  const std::string message = encode_launch({{"queued first"}, "/"});
  ASSERT_EQ(::send(launch.fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
  std::vector<Fd> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(raw_peer(socket_path()));
    ASSERT_GE(silent.back().fd, 0) << std::strerror(errno);
  }
  claim->listener->serve([this](Launch heard) { heard_.add(std::move(heard)); });
  pollfd answered{launch.fd, POLLIN, 0};
  ASSERT_GT(::poll(&answered, 1, 2000), 0);
  char ack = 0;
  EXPECT_EQ(::recv(launch.fd, &ack, 1, 0), 1) << "dropped without a confirmation";
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(heard_.next(), (Launch{{"queued first"}, "/"}));
}

// A launch that holds the lock and stops keeps later launches waiting only so long; they say what they
// wait for. Past the limit a later launch is still handed to the running program; with none running it
// fails rather than listen beside the launch that holds the lock.
TEST_F(InstanceTest, ALaunchWaitsForAHeldLockOnlySoLongAndSaysWhatItWaitsFor) {
  struct Case {
    const char* name;
    bool running;
  };
  const Case cases[] = {{"a running program listens", true}, {"nobody listens", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = c.running ? become_running() : nullptr;
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms::owner_all);
    const fs::path lock_path = dir() / "instance.lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.fd, LOCK_EX), 0);
    // A launch that waited without a bound would wait until this lets go.
    std::promise<void> claimed;
    std::thread let_go([&lock, done = claimed.get_future()] {
      done.wait_for(8s);
      ::flock(lock.fd, LOCK_UN);
    });
    ::testing::internal::CaptureStderr();
    auto before = std::chrono::steady_clock::now();
    auto claim = claim_instance(identifier_, {{"stuck behind"}, "/"}, kShort);
    auto waited = std::chrono::steady_clock::now() - before;
    std::string said = ::testing::internal::GetCapturedStderr();
    claimed.set_value();
    EXPECT_GE(waited, kShort.claim);
    EXPECT_LT(waited, kShort.claim + 1s);
    EXPECT_NE(said.find("waiting up to 0.8 s for another launch of this program, which holds " +
                        lock_path.string() + "\n"),
              std::string::npos)
        << said;
    if (c.running) {
      ASSERT_TRUE(claim.ok()) << claim.error();
      EXPECT_TRUE(claim->forwarded());
      EXPECT_EQ(heard_.next(), (Launch{{"stuck behind"}, "/"}));
    } else {
      ASSERT_FALSE(claim.ok());
      EXPECT_EQ(claim.error(), "another launch still holds " + lock_path.string() +
                                   " after 0.8 s, and no running program listens");
    }
    let_go.join();
    running.reset();
    fs::remove_all(dir());
  }
}

TEST_F(InstanceTest, AFileLeftWhereTheSocketGoesIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;
  };
  const Case cases[] = {
      {"the socket of a program that has ended",
       [](const fs::path& path) {
         Fd ended(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(ended.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
             << std::strerror(errno);
       }},
      {"a plain file",
       [](const fs::path& path) { Fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms::owner_all);
    c.leave(socket_path());
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    auto running = become_running();
    ASSERT_TRUE(running);
    expect_handed_over({{"--hidden"}, "/"});
    running.reset();
    fs::remove_all(dir());
  }
}

TEST_F(InstanceTest, OnceTheRunningProgramHasGoneTheNextLaunchRuns) {
  struct Case {
    const char* name;
    bool launch_looks;  // a launch holds the lock meanwhile, looking at the socket
    bool socket_file_left;
  };
  const Case cases[] = {
      {"nobody looks: its socket file goes with it", false, false},
      {"a launch looks: the file is left, never taken from under a later program", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = become_running();
    ASSERT_TRUE(running);
    {
      Fd lock(::open((dir() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_GE(lock.fd, 0);
      if (c.launch_looks) {
        ASSERT_EQ(::flock(lock.fd, LOCK_EX), 0);
      }
      running.reset();
      EXPECT_EQ(fs::exists(fs::symlink_status(socket_path())), c.socket_file_left);
    }
    auto claim = claim_instance(identifier_, {{}, "/"});
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_FALSE(claim->forwarded());
  }
}

TEST_F(InstanceTest, TheRunningProgramStopsListeningAtOnceWhileAPeerSaysNothing) {
  auto running = become_running(InstanceLimits{});  // the 5 s a real peer is given
  ASSERT_TRUE(running);
  Fd peer = raw_peer(socket_path());
  ASSERT_GE(peer.fd, 0) << std::strerror(errno);
  std::this_thread::sleep_for(100ms);  // the listener reads from it now
  auto before = std::chrono::steady_clock::now();
  running.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(InstanceTest, RefusesAFolderItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    std::string error;  // after the folder's path
  };
  const Case cases[] = {
      {"open to others",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       " is not a private folder of this user"},
      {"a link to a private folder",
       [](const fs::path& dir) {
         fs::create_directory(dir.string() + ".real");
         fs::permissions(dir.string() + ".real", fs::perms::owner_all);
         fs::create_directory_symlink(dir.string() + ".real", dir);
       },
       " is not a private folder of this user"},
      {"a file", [](const fs::path& dir) { Fd(::open(dir.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
       " is not a private folder of this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir());
    auto claim = claim_instance(identifier_, {{}, "/"});
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error(), dir().string() + c.error);
    EXPECT_FALSE(fs::exists(dir().string() + ".real/instance.lock")) << "nothing is made in what it refused";
    fs::remove_all(dir());
    fs::remove_all(dir().string() + ".real");
  }
}

// A folder deeper than a socket address holds (a cache folder in a deep home, say) serves all the same.
TEST_F(InstanceTest, ASocketPathLongerThanASocketAddressHoldsServesAllTheSame) {
  identifier_ = "app.corvane.tessel." + std::string(120, 'x');
  ASSERT_GT(socket_path().native().size(), sizeof(sockaddr_un::sun_path));
  auto running = become_running();
  ASSERT_TRUE(running);
  EXPECT_TRUE(fs::is_socket(socket_path()));
  expect_handed_over({{"--hidden"}, "/"});
  running.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path()))) << "its socket file goes with it";
  auto claim = claim_instance(identifier_, {{}, "/"}, kShort);
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_FALSE(claim->forwarded());
}

// Without a runtime folder the private folder lies in the user's cache folder, which only the user can
// write to: a folder another user made first in the shared /tmp keeps nothing from starting.
TEST_F(InstanceTest, WithoutAUsableRuntimeFolderThePrivateFolderIsInTheUsersCacheFolder) {
  const fs::path in_tmp = "/tmp/" + identifier_ + "-" + std::to_string(::getuid());
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_after{in_tmp};
  // What another user can make: a folder under the name a /tmp fallback would take, open to all.
  if (!fs::exists(fs::symlink_status(in_tmp))) {
    ASSERT_TRUE(fs::create_directory(in_tmp));
    fs::permissions(in_tmp, fs::perms::all);
  }
  const fs::path home = runtime_.path() / "home";
  const fs::path a_file = runtime_.path() / "file";
  Fd(::open(a_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    fs::path folder;  // where the private folder goes
  };
  const Case cases[] = {
      {"no runtime folder", {{"XDG_RUNTIME_DIR", std::nullopt}}, home / ".cache"},
      {"a relative one", {{"XDG_RUNTIME_DIR", "relative/run"}}, home / ".cache"},
      {"a file", {{"XDG_RUNTIME_DIR", a_file.string()}}, home / ".cache"},
      {"a missing folder", {{"XDG_RUNTIME_DIR", (runtime_.path() / "missing").string()}}, home / ".cache"},
      {"no runtime folder, a cache folder set",
       {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", (runtime_.path() / "cache").string()}},
       runtime_.path() / "cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace("HOME", home.string());
    env.emplace("XDG_CACHE_HOME", std::nullopt);
    tessel::testing::ScopedEnv scoped(env);
    const fs::path dir = c.folder / (identifier_ + "-" + std::to_string(::getuid()));
    {
      auto running = become_running();
      ASSERT_TRUE(running);
      EXPECT_TRUE(fs::is_socket(dir / "instance.sock"));
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      expect_handed_over({{"--hidden"}, "/"});
    }
    fs::remove_all(c.folder);
  }
  EXPECT_TRUE(fs::is_empty(in_tmp)) << "nothing is made in the shared folder";
}

}  // namespace
}  // namespace platform::os
