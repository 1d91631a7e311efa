/*
 * TestProxy listens on a kernel-chosen loopback port. One thread accepts connections and one
 * worker thread serves each. A worker reads the request head, records its first line, then either
 * answers 502 or opens a tunnel and relays bytes both ways with poll. Every socket still open is
 * kept in open_fds_ under mutex_, so the destructor can shut them all down, unblocking recv and
 * poll, before joining threads. ProxyEnvironment overwrites the proxy variables for its lifetime
 * and puts the earlier values back in its destructor.
 */
#pragma once
// A forward proxy on 127.0.0.1 for tests of which requests go through one, and the environment that
// names it. It records the request line of everything it is asked, tunnels CONNECT requests to
// 127.0.0.1 only, and answers every other request "502 Bad Gateway" without forwarding it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class TestProxy {
 public:
  // Binding port 0 lets the kernel choose, and getsockname reads the chosen port back. A failure
  // only records a gtest failure; the acceptor thread is started anyway.
  TestProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // stopping_ is set under the same lock that accept_loop and track check, so no socket added
  // later can escape the shutdown. Shutting down the listener makes accept fail, which ends
  // accept_loop. The acceptor is joined first, so workers_ no longer grows while it is walked.
  ~TestProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines it was asked, in order ("CONNECT 127.0.0.1:443 HTTP/1.1", "GET http://...").
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  // Each accepted socket is tracked before its worker starts, so a stop in between still shuts it
  // down.
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // A socket created after stopping is shut down at once, so the connect and relay that follow
  // fail instead of blocking. It is still recorded so that forget can find and close it.
  int track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
    open_fds_.push_back(fd);
    return fd;
  }
  // Each fd given here was recorded by accept_loop or track. Closing under the lock keeps the
  // destructor from shutting down a descriptor number already reused.
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  }

  // Loops because send may take only part. MSG_NOSIGNAL turns a closed peer into an error instead
  // of SIGPIPE. Returns false on an error or a zero-byte send.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the blank line ending the head; a peer that closes first just has its socket
  // closed.
  void serve(int fd) {
    std::string head;
    char bytes[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) return forget(fd);
      head.append(bytes, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    const std::string connect = "CONNECT 127.0.0.1:";
    if (!line.starts_with(connect)) {
      send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return forget(fd);
    }
    int target = track(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(std::atoi(line.c_str() + connect.size()));
    if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      // Bytes that came after the head already belong to the tunnel.
      std::string rest = head.substr(head.find("\r\n\r\n") + 4);
      if (send_all(target, rest)) relay(fd, target);
    }
    // Reached on every tunnel path, so both sockets are closed whether connect, the reply or the
    // relay failed.
    forget(target);
    forget(fd);
  }

  // Copies whatever is readable on either side to the other. The first end, error or failed send
  // in either direction ends the whole tunnel. POLLHUP and POLLERR count as readable so a closed
  // side is read and ends it.
  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char bytes[16384];
    for (;;) {
      if (::poll(fds, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, bytes, sizeof bytes, 0);
        if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(bytes, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  // Guarded by mutex_ together with stopping_, open_fds_ and requests_: accept_loop appends
  // workers under the lock.
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  bool stopping_ = false;
  // Every socket not yet closed: accepted connections and tunnel targets alike.
  std::vector<int> open_fds_;
  std::vector<std::string> requests_;
};

// Names a proxy in every variable curl reads (each name in both cases), with nothing exempted;
// restores what was there before.
class ProxyEnvironment {
 public:
  // Both spellings are set to the proxy. no_proxy and NO_PROXY are unset so no host is exempt.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      set(name, proxy);
    for (const char* name : {"no_proxy", "NO_PROXY"}) set(name, std::nullopt);
  }
  // Each name was saved once, so restore order doesn't matter. A name that was unset before is
  // unset again.
  ~ProxyEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Saves the current value, or nullopt when unset, before changing it.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
