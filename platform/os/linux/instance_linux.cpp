// The running program listens on the socket "instance.sock" in a private folder named after the
// identifier and the user id. A launch locks "instance.lock" in that folder first, so it sees either no
// listener or one that is being served: it then hands its launch message over the socket and waits
// for the one byte that confirms it, or listens itself. The listener's thread hears every connected peer
// side by side and waits on them, the socket and a wake-up event at once, so every wait ends on time, or
// at once when the running program stops listening.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/instance.h"
#include "platform/os/linux/xdg.h"
#include "platform/os/thread_name.h"

namespace platform::os {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kRetryAccept{100};
constexpr milliseconds kLockPoll{20};
constexpr milliseconds kLockNoteAfter{500};  // a launch claiming at the same moment takes far less
constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";

std::string describe_errno(int error) {
  return std::generic_category().message(error);
}

std::string seconds_text(milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

int poll_timeout(milliseconds left) {
  return static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 24 * 3600 * 1000));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The user's runtime folder when it is usable. Without one, the user's cache folder: a folder in /tmp
// would have a name anyone can guess, and another user who made it first would keep the program from
// starting.
Result<fs::path> instance_base() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(runtime);
  }
  auto cache = xdg::cache_home();
  if (!cache) return err("couldn't find a folder for the single-instance lock: " + cache.error());
  std::error_code ec;
  if (fs::create_directories(*cache, ec); ec)
    return err("couldn't create " + cache->string() + ": " + ec.message());
  return *cache;
}

// The private folder, checked as such wherever it lies: ours, a folder (not a link) and closed to others.
Result<fs::path> instance_dir(const std::string& identifier) {
  auto base = instance_base();
  if (!base) return std::move(base).take_error();
  fs::path dir = *base / (identifier + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err("couldn't create " + dir.string() + ": " + describe_errno(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return err("couldn't read " + dir.string() + ": " + describe_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return err(dir.string() + " is not a private folder of this user");
  return dir;
}

// Waits for `fds` until `timeout_ms` (-1: for ever); the poll(2) result, interrupted calls resumed.
int wait_for(pollfd* fds, nfds_t count, int timeout_ms) {
  int ready;
  do {
    ready = ::poll(fds, count, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// Takes the lock within `limit`: true when held. Says on the standard error stream what it waits for
// once the wait is longer than a launch at the same moment takes.
Result<bool> lock_within(int fd, const fs::path& path, milliseconds limit) {
  auto start = Clock::now();
  bool noted = false;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return err("couldn't lock " + path.string() + ": " + describe_errno(errno));
    auto waited = Clock::now() - start;
    if (waited >= limit) return false;
    if (!noted && waited >= kLockNoteAfter) {
      std::fprintf(stderr, "waiting up to %s for another launch of this program, which holds %s\n",
                   seconds_text(limit).c_str(), path.c_str());
      noted = true;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool wait_for_ack(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int ready = wait_for(&p, 1, poll_timeout(limit));
  char ack = 0;
  return ready > 0 && ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
}

class SocketListener : public InstanceListener {
 public:
  SocketListener(Fd server, Fd wake, fs::path dir, InstanceLimits limits)
      : server_(std::move(server)), wake_(std::move(wake)), dir_(std::move(dir)), limits_(limits) {
    limits_.max_peers = std::max<std::size_t>(limits_.max_peers, 1);
  }

  ~SocketListener() override {
    // The socket file goes with the listener, under the lock so that it is never a later program's.
    // A launch that holds the lock now is looking at this socket: the file is left to the next launch,
    // which finds nobody listening and replaces it.
    Fd lock(::open((dir_ / kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    bool locked = lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0;
    std::uint64_t one = 1;
    // The event stays signalled: every later wait of the thread ends at once.
    while (::write(wake_.fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(server_.release());
    if (locked) ::unlink((dir_ / kSocketName).c_str());
  }

  void serve(std::function<void(Launch)> on_launch) override {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, on_launch = std::move(on_launch)] {
      os::name_this_thread("instance");
      run(on_launch);
    });
  }

 private:
  struct Peer {
    Fd fd;
    Clock::time_point deadline;
    std::string message;
  };

  // Until stopped: takes every peer that connects and reads from all of them as their bytes come. A peer
  // is dropped, unconfirmed, when it sends something that is no launch, leaves, or has not sent its whole
  // launch by its deadline.
  void run(const std::function<void(Launch)>& on_launch) {
    std::vector<Peer> peers;
    std::optional<Clock::time_point> accept_again;  // after a failed accept, the socket rests until then
    std::vector<pollfd> waits;
    while (true) {
      auto now = Clock::now();
      std::erase_if(peers, [&](const Peer& peer) { return peer.deadline <= now; });
      if (accept_again && *accept_again <= now) accept_again.reset();
      std::optional<Clock::time_point> next;
      for (const auto& peer : peers) next = next ? std::min(*next, peer.deadline) : peer.deadline;
      if (accept_again) next = next ? std::min(*next, *accept_again) : *accept_again;

      waits.assign({{wake_.fd, POLLIN, 0}, {accept_again ? -1 : server_.fd, POLLIN, 0}});
      for (const auto& peer : peers) waits.push_back({peer.fd.fd, POLLIN, 0});
      int timeout = next ? poll_timeout(std::chrono::ceil<milliseconds>(*next - now)) : -1;
      if (wait_for(waits.data(), waits.size(), timeout) < 0 || waits[0].revents) return;

      // Peers first, while `waits` still lines up with them.
      std::vector<Peer> still;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!waits[i + 2].revents || !settled(peers[i], on_launch)) still.push_back(std::move(peers[i]));
      }
      peers = std::move(still);
      if (waits[1].revents) accept_peers(peers, accept_again, on_launch);
    }
  }

  // Hears what `peer` has sent: true once it is done with, its launch confirmed and handed on, or the peer
  // dropped (it left, or sent something else); false while more is to come.
  static bool settled(Peer& peer, const std::function<void(Launch)>& on_launch) {
    auto heard = hear(peer);
    if (heard.kind == Heard::Kind::MoreToCome) return false;
    if (heard.kind == Heard::Kind::Whole) {
      char ack = 1;
      ::send(peer.fd.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      on_launch(std::move(heard.launch));
    }
    return true;
  }

  // Where a peer's message stands after a read: whole (its launch given), more to come, or the peer is
  // to be dropped because it left or sent something that is no launch.
  struct Heard {
    enum class Kind { Whole, MoreToCome, Dropped };
    Kind kind;
    Launch launch;
  };

  static Heard hear(Peer& peer) {
    char buffer[4096];
    ssize_t n = ::recv(peer.fd.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return {Heard::Kind::MoreToCome, {}};
    if (n <= 0) return {Heard::Kind::Dropped, {}};
    peer.message.append(buffer, static_cast<std::size_t>(n));
    auto decoded = decode_launch(peer.message);
    if (!decoded) return {Heard::Kind::Dropped, {}};
    if (!*decoded) return {Heard::Kind::MoreToCome, {}};
    return {Heard::Kind::Whole, std::move(**decoded)};
  }

  // Takes the peers waiting on the socket, each heard at once: a launch has sent its message as soon as it
  // connected, so it is done with here, however many connect after it. When more than the limit wait for
  // their message, the one that has waited longest is given up, a peer that says nothing.
  void accept_peers(std::vector<Peer>& peers, std::optional<Clock::time_point>& accept_again,
                    const std::function<void(Launch)>& on_launch) {
    while (true) {
      Fd fd(::accept4(server_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.fd < 0) {
        // A peer that left before it was taken is no fault; on any other (out of descriptors, say) the
        // socket rests a little rather than waking this thread at once and for ever.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
          accept_again = Clock::now() + kRetryAccept;
        return;
      }
      Peer peer{std::move(fd), Clock::now() + limits_.peer, {}};
      if (settled(peer, on_launch)) continue;
      if (peers.size() >= limits_.max_peers) peers.erase(peers.begin());  // the oldest comes first
      peers.push_back(std::move(peer));
    }
  }

  Fd server_;
  Fd wake_;  // an eventfd, signalled when the listener stops
  fs::path dir_;
  InstanceLimits limits_;
  std::thread thread_;
};

}  // namespace

Result<InstanceClaim> claim_instance(const std::string& identifier, const Launch& launch,
                                     const InstanceLimits& limits) {
  auto dir = instance_dir(identifier);
  if (!dir) return std::move(dir).take_error();
  fs::path lock_path = *dir / kLockName;
  fs::path socket_path = *dir / kSocketName;

  // A socket address holds about a hundred bytes, less than a cache folder deep in a home may need: a
  // longer path is reached through a descriptor of the folder, which both ends open for themselves.
  Fd dir_fd;
  std::string address_path = socket_path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (address_path.size() >= sizeof address.sun_path) {
    dir_fd = Fd(::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir_fd.fd < 0) return err("couldn't open " + dir->string() + ": " + describe_errno(errno));
    address_path = "/proc/self/fd/" + std::to_string(dir_fd.fd) + "/" + kSocketName;
  }
  std::memcpy(address.sun_path, address_path.c_str(), address_path.size() + 1);

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return err("couldn't open " + lock_path.string() + ": " + describe_errno(errno));
  // A launch that holds the lock longer is stopped or stuck: past the limit this one may still hand its
  // launch to a running program, which needs no lock, but it never listens beside the lock's holder.
  auto locked = lock_within(lock.fd, lock_path, limits.claim);
  if (!locked) return std::move(locked).take_error();

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return err("couldn't create a local socket: " + describe_errno(errno));
  // Bounds the connect (a running program that takes no peers fills its queue) and every send.
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(limits.confirm.count() / 1000);
  bound.tv_usec = static_cast<suseconds_t>(limits.confirm.count() % 1000 * 1000);
  ::setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  int connected;
  do {
    connected = ::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected == 0 || errno == EAGAIN) {
    // The connection stands (or the running program's queue stayed full): the lock's work is done, and
    // the next launch need not wait for this one's confirmation.
    lock = Fd();
    if (connected != 0 || !write_all(client.fd, encode_launch(launch)) ||
        !wait_for_ack(client.fd, limits.confirm))
      std::fprintf(stderr, "the running program did not confirm this launch\n");
    return InstanceClaim{};
  }
  if (errno != ECONNREFUSED && errno != ENOENT)
    return err("couldn't connect to " + socket_path.string() + ": " + describe_errno(errno));
  if (!*locked)
    return err("another launch still holds " + lock_path.string() + " after " + seconds_text(limits.claim) +
               ", and no running program listens");

  // Nobody listens: a socket file left there belongs to a program that has ended.
  ::unlink(socket_path.c_str());
  // Not blocking: a peer that leaves between the wake-up and the accept must not hold up the thread.
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.fd < 0) return err("couldn't create a local socket: " + describe_errno(errno));
  if (::bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server.fd, 64) != 0)
    return err("couldn't listen on " + socket_path.string() + ": " + describe_errno(errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return err("couldn't create a wake-up event: " + describe_errno(errno));
  return InstanceClaim{std::make_unique<SocketListener>(std::move(server), std::move(wake), *dir, limits)};
}

}  // namespace platform::os
