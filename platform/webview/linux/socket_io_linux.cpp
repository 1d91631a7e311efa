#include "platform/webview/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace platform::webview {

int poll_timeout(TimePoint deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Written write_all(int fd, std::string_view bytes, TimePoint deadline) {
  while (!bytes.empty()) {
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
      if (::poll(&room, 1, timeout) < 0 && errno != EINTR) return Written::kClosed;
      continue;
    }
    return Written::kClosed;
  }
  return Written::kAll;
}

}  // namespace platform::webview
