/*
 * Decides at start-up whether this launch becomes the running program or hands its arguments to
 * one that already runs, then serves later launches on the event loop. claim_instance holds an
 * exclusive flock on a lock file in a per-user folder while it tries the socket beside it. On a
 * successful connect it sends the encoded launch and waits for a one-byte acknowledgement;
 * otherwise it removes a leftover socket file and binds a listening one. serve_instance wraps that
 * listening descriptor in a QLocalServer and buffers each peer's bytes until decode_launch yields
 * a whole message. It then acknowledges the message and runs the second-instance hook on a runtime
 * task.
 */
#include "platform/qt/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/qt/application.h"

namespace platform::qt {

namespace fs = std::filesystem;

namespace {

// How long a second launch waits for the running program's acknowledgement byte; running out of
// time only prints a notice, and the launch still counts as forwarded.
constexpr int kAckTimeoutMs = 5000;

std::string describe_errno(int error) {
  return std::generic_category().message(error);
}

// Closes its descriptor on scope exit, so every early error return in claim_instance closes the
// lock file or socket; release hands the descriptor out and leaves -1 so the destructor skips it.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The private folder: the user's runtime folder when there is one, else /tmp, which other users
// share, hence the checks of owner and mode.
Result<fs::path> instance_dir(const std::string& identifier) {
  fs::path base = "/tmp";
  // Only an absolute path that names an existing folder replaces /tmp; an unset, relative or
  // non-folder value is ignored.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) base = runtime;
  }
  // Example: identifier x and uid 1000 give <base>/x-1000, so each user gets a folder of their own
  // even under /tmp.
  fs::path dir = base / (identifier + "-" + std::to_string(::getuid()));
  // EEXIST is accepted because an earlier launch may have made the folder; the lstat below then
  // checks it rather than trusting it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err("couldn't create " + dir.string() + ": " + describe_errno(errno));
  struct stat st {};
  // lstat rather than stat, so a symbolic link at this path is seen as a link and fails the
  // S_ISDIR test instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    return err("couldn't read " + dir.string() + ": " + describe_errno(errno));
  // Any group or other permission bit rejects the folder: mode 0755 leaves 055 after & 077 and
  // fails, while 0700 leaves 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return err(dir.string() + " is not a private folder of this user");
  return dir;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here instead of a SIGPIPE that
    // would end the process; a partial send loops on the remainder.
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
  int ready;
  do {
    ready = ::poll(&p, 1, kAckTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  char ack = 0;
  // True only when a byte arrives within the timeout and equals 1; a timeout (0), a poll error, a
  // closed peer (recv returns 0) or any other byte all count as unconfirmed.
  return ready > 0 && ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
}

}  // namespace

Result<InstanceClaim> claim_instance(const std::string& identifier, const std::vector<std::string>& args,
                                     const std::string& cwd) {
  auto dir = instance_dir(identifier);
  if (!dir) return std::move(dir).take_error();
  fs::path lock_path = *dir / "instance.lock";
  fs::path socket_path = *dir / "instance.sock";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >=; the memcpy below copies that NUL along
  // with the path.
  if (socket_path.native().size() >= sizeof address.sun_path)
    return err("the single-instance socket path is too long: " + socket_path.string());
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);

  // O_NOFOLLOW refuses a symbolic link at the lock path, and mode 0600 keeps the file to its
  // owner.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return err("couldn't open " + lock_path.string() + ": " + describe_errno(errno));
  int locked;
  // Waits until any other launch using the same folder has finished its claim, which makes
  // connect-or-listen below a single step across launches.
  do {
    locked = ::flock(lock.fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return err("couldn't lock " + lock_path.string() + ": " + describe_errno(errno));
  // The lock is released when `lock` closes, after this launch either listens or has handed over.

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return err("couldn't create a local socket: " + describe_errno(errno));
  // A successful connect means a program is listening: this launch sends its arguments and reports
  // forwarded whatever the outcome, so the caller can exit.
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (!write_all(client.fd, encode_launch({args, cwd})) || !wait_for_ack(client.fd))
      std::fprintf(stderr, "the running program did not confirm this launch\n");
    return InstanceClaim{-1, true};
  }
  // ECONNREFUSED (a socket file with no listener) and ENOENT (no file) both mean no program runs;
  // any other failure is returned as an error.
  if (errno != ECONNREFUSED && errno != ENOENT)
    return err("couldn't connect to " + socket_path.string() + ": " + describe_errno(errno));

  // Nobody listens: a socket file left there belongs to a program that has ended.
  ::unlink(socket_path.c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) return err("couldn't create a local socket: " + describe_errno(errno));
  // The backlog of 16 is how many connections may queue before the event loop accepts them.
  if (::bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server.fd, 16) != 0)
    return err("couldn't listen on " + socket_path.string() + ": " + describe_errno(errno));
  // The listening descriptor passes to the caller, while `lock` closes on return and lets a
  // waiting launch go on to connect.
  return InstanceClaim{server.release(), false};
}

void serve_instance(QtApp& app, int listen_fd) {
  auto* server = new QLocalServer;
  // The app takes the server from here; a failed listen below is only printed, and start-up
  // carries on.
  app.track(server);
  if (!server->listen(listen_fd)) {
    std::fprintf(stderr, "single instance: %s\n", server->errorString().toLocal8Bit().constData());
    return;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [&app, server] {
    // Drains every pending connection on each signal, since one newConnection may stand for
    // several peers.
    while (QLocalSocket* peer = server->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      // Shared by the readyRead handler so bytes accumulate across calls when a message arrives in
      // several chunks.
      auto buffer = std::make_shared<std::string>();
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [&app, peer, buffer] {
        QByteArray chunk = peer->readAll();
        buffer->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        // An error means malformed bytes and aborts the peer; an empty optional means the message
        // is still incomplete; otherwise it holds the whole launch.
        auto decoded = decode_launch(*buffer);
        if (!decoded) {
          peer->abort();
          return;
        }
        if (!*decoded) return;  // more to come
        // The single byte 1 is exactly what wait_for_ack in the second launch checks for.
        peer->write("\1", 1);
        peer->flush();
        peer->disconnectFromServer();
        buffer->clear();
        // On a task: the handler may open the window, which waits for its process to start and must not
        // hold up the event loop that the start itself needs.
        if (app.hooks().on_second_instance)
          app.runtime().spawn("the second-instance handler", [&app, launch = std::move(**decoded)] {
            // app is captured by reference, so it has to outlive the task.
            app.hooks().on_second_instance(app, launch.args, launch.cwd);
          });
      });
    }
  });
}

}  // namespace platform::qt
