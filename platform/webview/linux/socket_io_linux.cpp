/*
 * Implements Channel on Linux over a nonblocking socket descriptor that the channel owns and
 * closes. Writes call send until every byte is gone, waiting in poll(2) for room while the socket
 * is full, up to a steady-clock deadline. Reads are single nonblocking reads, so callers wait with
 * wait_readable first. poll_timeout turns each deadline into a poll timeout.
 */
#include "platform/webview/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace platform::webview {

namespace {

// Milliseconds from now to `deadline` for poll(2): 0 once it has passed.
int poll_timeout(TimePoint deadline) {
  // Rounded up, not down: 0.4 ms left becomes 1, so poll still waits instead of returning at once
  // while time remains.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // poll takes an int, so a far deadline is clamped to INT_MAX milliseconds; the write loop then
  // simply polls again.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

Channel::~Channel() {
  ::close(static_cast<int>(native_));
}

Written Channel::write_all(std::string_view bytes, TimePoint deadline) const {
  int fd = static_cast<int>(native_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, reported as kClosed, instead of a SIGPIPE that
    // ends the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int timeout = poll_timeout(deadline);
      if (timeout == 0) return Written::kTimedOut;
      pollfd room{fd, POLLOUT, 0};
      // A poll woken by an error or hang-up also continues; the next send then fails and returns
      // kClosed.
      if (::poll(&room, 1, timeout) < 0 && errno != EINTR) return Written::kClosed;
      continue;
    }
    // A zero-byte send, or any other error, counts as a closed peer.
    return Written::kClosed;
  }
  return Written::kAll;
}

Channel::Waited Channel::wait_readable(std::optional<TimePoint> deadline) const {
  pollfd readable{static_cast<int>(native_), POLLIN, 0};
  int ready = ::poll(&readable, 1, deadline ? poll_timeout(*deadline) : -1);
  if (ready < 0 && errno == EINTR) return Waited::kReadable;  // woken early: the read finds nothing yet
  if (ready < 0) return Waited::kFailed;
  return ready == 0 ? Waited::kTimedOut : Waited::kReadable;
}

Channel::Got Channel::read_some(char* buffer, std::size_t size) const {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(native_), buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Got::kNothingYet};
    // A read of 0 bytes is end of file: the peer has closed its end.
    if (got <= 0) return {Got::kClosed};
    return {Got::kBytes, static_cast<std::size_t>(got)};
  }
}

}  // namespace platform::webview
