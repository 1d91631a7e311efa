// Both ends of the update-transfer process: the program's (process_transfers), which starts it, sends one
// request and reads one answer within a bound, and the process's (serve_transfer).

#include "platform/update/transfer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/os/embedded_module.h"
#include "platform/os/process.h"
#include "platform/update/texts.h"
#include "platform/update/transfer_protocol.h"

namespace platform::updater {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (or has failed or hung up, which the next call tells) or `deadline`
// passes: false when it passed.
bool wait_ready(int fd, short events, TimePoint deadline) {
  // The time left is recomputed on every pass, so retries after EINTR never stretch the deadline.
  // Rounding up means 0.4 ms left still waits 1 ms instead of spinning with a zero timeout, and
  // the cap fits poll's int argument.
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // Errors other than EINTR return true, so the caller's next recv or send meets the failure
    // itself and reports kEnd.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

enum class Read { kAll, kEnd, kTimedOut };

// Reads exactly `size` bytes; kEnd when the other end closed (or broke off) first.
Read read_exactly(int fd, char* out, std::size_t size, TimePoint deadline) {
  while (size > 0) {
    auto n = ::recv(fd, out, size, 0);
    if (n > 0) {
      out += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return Read::kEnd;
    } else if (!wait_ready(fd, POLLIN, deadline)) {
      return Read::kTimedOut;
    }
  }
  return Read::kAll;
}

// kEnd when the other end is gone.
Read write_all(int fd, std::string_view data, TimePoint deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes writing to a process that has gone fail with an error instead of raising
    // SIGPIPE in the program.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Read::kEnd;
    } else if (!wait_ready(fd, POLLOUT, deadline)) {
      return Read::kTimedOut;
    }
  }
  return Read::kAll;
}

// Reads the 4-byte length header in the little-endian order that transfer::frame writes.
std::uint32_t little_endian(const unsigned char* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

ExitStatus exit_status(int status) {
  ExitStatus s;
  // Only one of code and signal is set, depending on whether the process exited or was killed by a
  // signal.
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// A started transfer process, ended and reaped on every path.
class Child {
 public:
  Child(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  // The socket is closed first, so a process still blocked on it sees the end. end(now) then kills
  // it at once unless it has already ended or an earlier end() has reaped it.
  ~Child() {
    ::close(socket_);
    (void)end(Clock::now());
  }
  int socket() const { return socket_; }

  // Waits for it to end until `by`, then kills it; says how it ended.
  std::string end(TimePoint by) {
    // The cached description makes later calls return at once without calling waitpid on a process
    // that is already reaped.
    if (how_) return *how_;
    int status = 0;
    for (;;) {
      // Polls with WNOHANG every 2 ms until `by`. After that it sends SIGKILL and does a blocking
      // waitpid, so the process is reaped on this path as well.
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      // A waitpid failure other than EINTR, such as the child no longer being waitable, ends the
      // wait without a status.
      if (done < 0 && errno != EINTR) return *(how_ = "unknown end");
      if (Clock::now() >= by) {
        ::kill(pid_, SIGKILL);  // also ends one that is stopped
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      // It has closed its socket or run out of time: it is ending, or is about to be killed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return *(how_ = exit_status(status).describe());
  }

 private:
  const pid_t pid_;
  const int socket_;
  std::optional<std::string> how_;
};

struct Received {
  transfer::Answer answer;
  std::vector<std::uint8_t> package;
};

class ProcessTransfers final : public Transfers {
 public:
  explicit ProcessTransfers(TransferProcess process) : process_(std::move(process)) {}

  Result<std::optional<Release>> fetch_release(const std::vector<std::string>& endpoints,
                                               const Limits& limits) override {
    transfer::Request request;
    request.kind = transfer::Request::Kind::kRelease;
    request.endpoints = endpoints;
    request.limits = limits;
    // Each endpoint is asked within the feed's limit, one after the other.
    auto received = exchange(request, limits.feed * static_cast<int>(std::max<std::size_t>(endpoints.size(), 1)));
    if (!received) return std::move(received).take_error();
    auto& answer = received->answer;
    switch (answer.kind) {
      case transfer::Answer::Kind::kNone: return std::optional<Release>();
      case transfer::Answer::Kind::kRelease: return std::optional<Release>(std::move(answer.release));
      case transfer::Answer::Kind::kError: return err(std::move(answer.error));
      case transfer::Answer::Kind::kPackage: break;
    }
    return err("the update transfer answered a package where a release was asked for");
  }

  Result<std::vector<std::uint8_t>> fetch_package(const std::string& url, const Limits& limits) override {
    transfer::Request request;
    request.kind = transfer::Request::Kind::kPackage;
    request.url = url;
    request.limits = limits;
    auto received = exchange(request, limits.download);
    // Only failures of the process itself get this prefix; an error that the process answered is
    // passed on unchanged.
    if (!received) return err("couldn't download the update: " + received.error());
    auto& answer = received->answer;
    if (answer.kind == transfer::Answer::Kind::kPackage) return std::move(received->package);
    if (answer.kind == transfer::Answer::Kind::kError) return err(std::move(answer.error));
    return err("couldn't download the update: the update transfer answered no package");
  }

 private:
  Result<Received> exchange(transfer::Request request, Duration own_bound) {
    // The CA file of the process settings always replaces whatever the caller put in the request.
    request.extra_ca_file = process_.extra_ca_file;
    const Duration bound = own_bound + process_.margin;
    const auto deadline = Clock::now() + bound;
    std::string argv0 = process_.program;
    // The running image is still started through /proc/self/exe. Only argv[0] is replaced with the
    // executable's path when it can be found.
    if (argv0 == "/proc/self/exe") {
      if (auto file = current_executable()) argv0 = file->string();
    }
    auto started = os::start_helper_process(process_.program, {argv0, kTransferProcessFlag});
    if (!started) return err("couldn't start the update transfer: " + started.error());
    Child child(started->pid, started->socket);
    int fd = child.socket();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // On a timeout the process is killed at once. When it broke off, it is given until the
    // deadline to exit, so that the message can report its exit code or signal.
    auto broke = [&](Read how) -> Error {
      if (how == Read::kTimedOut) {
        child.end(Clock::now());
        return err("the update transfer did not answer within " + seconds_text(bound));
      }
      return err("the update transfer ended before it answered (" + child.end(deadline) + ")");
    };

    if (auto sent = write_all(fd, transfer::frame(transfer::encode(request)), deadline); sent != Read::kAll)
      return broke(sent);
    unsigned char head[4];
    if (auto got = read_exactly(fd, reinterpret_cast<char*>(head), 4, deadline); got != Read::kAll)
      return broke(got);
    std::uint32_t size = little_endian(head);
    // The announced length is checked before anything is allocated. Example: a feed_bytes of 1 MiB
    // allows an answer of 2 MiB plus 64 KiB.
    if (size > transfer::max_answer(request.limits))
      return err("the update transfer's answer of " + std::to_string(size) + " bytes is longer than the " +
                 size_text(transfer::max_answer(request.limits)) + " allowed");
    std::string text(size, '\0');
    if (auto got = read_exactly(fd, text.data(), size, deadline); got != Read::kAll) return broke(got);
    auto answer = transfer::decode_answer(text);
    if (!answer) return err("the update transfer's answer can't be read: " + answer.error());
    Received received{std::move(*answer), {}};
    if (received.answer.kind == transfer::Answer::Kind::kPackage) {
      if (request.kind != transfer::Request::Kind::kPackage)
        return err("the update transfer answered a package where a release was asked for");
      // The package bytes follow the JSON answer. Their announced size is checked against
      // package_bytes before the buffer is resized, so an oversized claim allocates nothing.
      if (received.answer.size > request.limits.package_bytes)
        return err("the update transfer offered a package of " + std::to_string(received.answer.size) +
                   " bytes, more than the " + size_text(request.limits.package_bytes) + " allowed");
      received.package.resize(received.answer.size);
      if (auto got = read_exactly(fd, reinterpret_cast<char*>(received.package.data()), received.package.size(),
                                  deadline);
          got != Read::kAll)
        return broke(got);
    }
    // Nothing may follow the answer; a process that goes on writing is not one of ours as it should be.
    char extra;
    // Waits at most one second, and never past the deadline, for a byte beyond the answer. kEnd,
    // the process closing its socket, is the expected outcome.
    auto after = read_exactly(fd, &extra, 1, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
    if (after == Read::kAll) return err("the update transfer wrote more than its answer");
    // After a close, the process gets up to a second to exit and be reaped; if it is still silent,
    // it is killed now. The received answer is returned whatever its exit status.
    child.end(after == Read::kEnd ? std::min(deadline, Clock::now() + std::chrono::seconds(1)) : Clock::now());
    return received;
  }

  TransferProcess process_;
};

// The process's side: blocking reads and writes on its socket, bounded by the program's death (which ends
// the process) and by the program's own bound (it kills the process).
bool read_all(int fd, char* out, std::size_t size) {
  // Blocking reads: EINTR is retried, and an end or any other error gives false.
  while (size > 0) {
    auto n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    auto n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Each fetch_release or fetch_package call on the result starts and ends a process of its own.
std::shared_ptr<Transfers> process_transfers(TransferProcess process) {
  return std::make_shared<ProcessTransfers>(std::move(process));
}

Status serve_transfer(int socket, const MakeTransfers& make) {
  unsigned char head[4];
  if (!read_all(socket, reinterpret_cast<char*>(head), 4)) return err("the program sent no request");
  // The length is checked against kMaxRequest before the buffer for the body is allocated.
  std::uint32_t size = little_endian(head);
  if (size > transfer::kMaxRequest) return err("the program's request is too long");
  std::string text(size, '\0');
  if (!read_all(socket, text.data(), size)) return err("the program's request broke off");
  auto request = transfer::decode_request(text);
  if (!request) return err("the program's request can't be read: " + request.error());

  http::ClientOptions options;
  // The client options passed to `make` carry only the request's extra CA file.
  options.extra_ca_file = request->extra_ca_file;
  auto transfers = make(options);
  transfer::Answer answer;
  std::vector<std::uint8_t> package;
  // A successful release fetch that found no release leaves the answer as it was
  // default-constructed.
  if (request->kind == transfer::Request::Kind::kRelease) {
    auto release = transfers->fetch_release(request->endpoints, request->limits);
    if (!release) {
      answer.kind = transfer::Answer::Kind::kError;
      answer.error = release.error();
    } else if (*release) {
      answer.kind = transfer::Answer::Kind::kRelease;
      answer.release = std::move(**release);
    }
  } else {
    auto fetched = transfers->fetch_package(request->url, request->limits);
    if (!fetched) {
      answer.kind = transfer::Answer::Kind::kError;
      answer.error = fetched.error();
    } else {
      answer.kind = transfer::Answer::Kind::kPackage;
      package = std::move(*fetched);
      answer.size = package.size();
    }
  }
  // Order on the socket: a 4-byte length, the JSON answer, then the raw package bytes. This is the
  // order exchange reads. For answers other than a package, `package` is empty and the second send
  // writes nothing.
  auto head_and_answer = transfer::frame(transfer::encode(answer));
  if (!send_all(socket, head_and_answer.data(), head_and_answer.size()) ||
      !send_all(socket, package.data(), package.size()))
    return err("the program no longer reads the answer");
  return {};
}

}  // namespace platform::updater
