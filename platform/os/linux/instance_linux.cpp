// The running program listens on the socket "instance.sock" in a private folder named after the
// identifier and the user id. A launch locks "instance.lock" in that folder first, so it sees either no
// listener or one that is being served: it then hands its launch message over the socket and waits
// for the one byte that confirms it, or listens itself. The listener's thread waits on the socket and
// on a wake-up event, so every wait ends on time, or at once when the running program stops listening.

#include "platform/os/linux/instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

#include "platform/os/instance.h"

namespace platform::os {

namespace fs = std::filesystem;

namespace {

constexpr int kAckTimeoutMs = 5000;          // how long a launch waits for the running program's byte
constexpr int kDefaultPeerTimeoutMs = 5000;  // a peer sends its whole launch within this or is given up
constexpr int kRetryAcceptMs = 100;
constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
std::atomic<int> peer_timeout_ms{kDefaultPeerTimeoutMs};

std::string describe_errno(int error) {
  return std::generic_category().message(error);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The private folder: the user's runtime folder when there is one, else /tmp, which other users
// share, hence the checks of owner and mode.
Result<fs::path> instance_dir(const std::string& identifier) {
  fs::path base = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) base = runtime;
  }
  fs::path dir = base / (identifier + "-" + std::to_string(::getuid()));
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

bool wait_for_ack(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready = wait_for(&p, 1, kAckTimeoutMs);
  char ack = 0;
  return ready > 0 && ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
}

class SocketListener : public InstanceListener {
 public:
  SocketListener(Fd server, Fd wake, fs::path dir)
      : server_(std::move(server)), wake_(std::move(wake)), dir_(std::move(dir)) {}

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
      while (auto launch = next_launch()) {
        if (*launch) on_launch(std::move(**launch));
      }
    });
  }

 private:
  // The next peer's launch: none once stopped; an empty optional inside for a peer that sent nothing
  // usable in time, or left before it was heard (it is dropped and the socket waits for the next one).
  std::optional<std::optional<Launch>> next_launch() {
    pollfd waits[] = {{server_.fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    if (wait_for(waits, 2, -1) < 0 || waits[1].revents) return std::nullopt;
    Fd peer(::accept4(server_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.fd < 0) {
      // A peer that left before it was taken is no fault; on any other (out of descriptors, say) the
      // pending peer is tried again a little later rather than at once and for ever.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        pollfd stop{wake_.fd, POLLIN, 0};
        if (wait_for(&stop, 1, kRetryAcceptMs) != 0) return std::nullopt;
      }
      return std::optional<Launch>{};
    }
    auto launch = read_launch(peer.fd);
    if (!launch) return std::nullopt;
    if (*launch) {
      char ack = 1;
      ::send(peer.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return launch;
  }

  // A peer's launch message, read until the peer timeout from its connection: none once stopped.
  std::optional<std::optional<Launch>> read_launch(int peer) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(peer_timeout_ms.load());
    std::string message;
    char buffer[4096];
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<Launch>{};
      pollfd waits[] = {{peer, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
      int ready = wait_for(waits, 2, static_cast<int>(left.count()));
      if (ready < 0 || waits[1].revents) return std::nullopt;
      if (ready == 0) continue;  // the deadline is checked above
      ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::optional<Launch>{};
      message.append(buffer, static_cast<std::size_t>(n));
      auto decoded = decode_launch(message);
      if (!decoded) return std::optional<Launch>{};
      if (*decoded) return std::optional<Launch>(std::move(**decoded));
    }
  }

  Fd server_;
  Fd wake_;  // an eventfd, signalled when the listener stops
  fs::path dir_;
  std::thread thread_;
};

}  // namespace

Result<InstanceClaim> claim_instance(const std::string& identifier, const Launch& launch) {
  auto dir = instance_dir(identifier);
  if (!dir) return std::move(dir).take_error();
  fs::path lock_path = *dir / kLockName;
  fs::path socket_path = *dir / kSocketName;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path)
    return err("the single-instance socket path is too long: " + socket_path.string());
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return err("couldn't open " + lock_path.string() + ": " + describe_errno(errno));
  int locked;
  do {
    locked = ::flock(lock.fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return err("couldn't lock " + lock_path.string() + ": " + describe_errno(errno));
  // The lock is released when `lock` closes, after this launch either listens or has handed over.

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return err("couldn't create a local socket: " + describe_errno(errno));
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (!write_all(client.fd, encode_launch(launch)) || !wait_for_ack(client.fd))
      std::fprintf(stderr, "the running program did not confirm this launch\n");
    return InstanceClaim{};
  }
  if (errno != ECONNREFUSED && errno != ENOENT)
    return err("couldn't connect to " + socket_path.string() + ": " + describe_errno(errno));

  // Nobody listens: a socket file left there belongs to a program that has ended.
  ::unlink(socket_path.c_str());
  // Not blocking: a peer that leaves between the wake-up and the accept must not hold up the thread.
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.fd < 0) return err("couldn't create a local socket: " + describe_errno(errno));
  if (::bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server.fd, 16) != 0)
    return err("couldn't listen on " + socket_path.string() + ": " + describe_errno(errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return err("couldn't create a wake-up event: " + describe_errno(errno));
  return InstanceClaim{std::make_unique<SocketListener>(std::move(server), std::move(wake), *dir)};
}

}  // namespace platform::os

namespace platform::testing {

void set_instance_peer_timeout(std::optional<std::chrono::milliseconds> timeout) {
  os::peer_timeout_ms = timeout ? static_cast<int>(timeout->count()) : os::kDefaultPeerTimeoutMs;
}

}  // namespace platform::testing
