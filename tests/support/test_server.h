/*
 * A listener thread gives each accepted connection its own worker. The worker reads requests one
 * after another, logs each in received_ and passes it with a Connection to the handler. The log,
 * the open sockets, the outbox and the stop flag sit under one mutex, and one condition variable
 * wakes handlers blocked in next_out or pause. Destruction sets the flag, shuts every socket down
 * and joins all threads, which ends handlers still waiting.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the program's requests: it records every request
// and lets the test answer with raw bytes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One parsed request. A header that appears twice is kept twice, in arrival order.
struct Received {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A small HTTP/1.1 server on 127.0.0.1: one thread per connection, requests kept alive, each answered
// by the test's handler, which writes raw bytes. Handlers that wait do so through the server, so
// destroying it ends them.
class TestServer {
 public:
  class Connection {
   public:
    Connection(TestServer& server, int fd) : server_(server), fd_(fd) {}
    // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
    // false return instead of SIGPIPE. Every byte sent on any connection is added to the server's
    // written_.
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(n);
        server_.written_ += n;
      }
      return true;
    }
    // Each extra header must end in CRLF. respond(404, "no") writes a 404 head with reason X, then
    // Content-Length: 2, a blank line and "no".
    void respond(long status, std::string_view body, std::string_view extra_headers = "") {
      write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body));
    }
    void start_chunked() {
      write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    // The size line is hex: a 26-byte piece goes out as "1a", CRLF, the bytes, CRLF.
    bool write_chunk(std::string_view bytes) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return write(size + std::string(bytes) + "\r\n");
    }
    // Sends what the test queues with TestServer::push until it calls finish (then ends the body).
    void relay_outbox() {
      while (auto piece = server_.next_out()) {
        if (!write_chunk(*piece)) return;
      }
      // When stopping, the closing zero chunk is left out.
      if (!server_.stopping()) write("0\r\n\r\n");
    }
    // Sends the first `cut` bytes of a raw answer, then ends the connection or, with `stall`, keeps it
    // open without another byte until the server stops.
    void send_cut(std::string_view answer, std::size_t cut, bool stall) {
      write(answer.substr(0, cut));
      if (stall) server_.pause(std::chrono::hours(1));
      close();
    }
    // Only marks the connection: serve stops reading after the handler returns, and serve alone
    // closes the socket.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    int fd() const { return fd_; }  // for handlers that take the connection over (a tunnel)

   private:
    TestServer& server_;
    int fd_;
    bool closed_ = false;
  };
  using Handler = std::function<void(const Received&, Connection&)>;

  // Binding with port zero lets the system pick a free port, which getsockname reads back into
  // port_. A failure is recorded as a test failure, and construction goes on.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Shutting the open sockets wakes workers blocked in recv, the notify wakes handlers in next_out
  // or pause, and shutting the listener ends accept. The acceptor is joined before the workers, so
  // workers_ cannot grow while it is walked.
  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const { return connections_; }
  std::size_t written() const { return written_; }

  void push(std::string piece) {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    outbox_done_ = true;
    cv_.notify_all();
  }
  // For handlers: the next queued piece, or nothing once finished or stopping.
  std::optional<std::string> next_out() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || outbox_done_ || !outbox_.empty(); });
    if (stopping_ || outbox_.empty()) return std::nullopt;
    std::string piece = std::move(outbox_.front());
    outbox_.pop_front();
    return piece;
  }
  // For handlers: waits (in real time) until the server stops or `period` passes; false when stopping.
  bool pause(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate, so this is false as soon as stopping_ is set, and true when
    // the period ran out.
    return !cv_.wait_for(lock, period, [&] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  // stopping_ is checked under the mutex the destructor sets it with. A socket accepted during
  // shutdown is therefore closed here, rather than given a worker the destructor would never shut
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
      ++connections_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    Connection connection(*this, fd);
    while (!connection.closed()) {
      auto request = read_request(fd, buffer);
      if (!request) break;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(*request);
      }
      handler_(*request, connection);
    }
    std::lock_guard lock(mutex_);
    // The fd leaves open_fds_ under the lock before it is closed, so the destructor never shuts
    // down a number the system may have reused.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  }

  // Returns nothing once the peer closes or fails before a whole request has arrived. Bytes past
  // the request stay in buffer for the next call.
  static std::optional<Received> read_request(int fd, std::string& buffer) {
    auto fill = [&] {
      char bytes[4096];
      ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) return false;
      buffer.append(bytes, n);
      return true;
    };
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Received request;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    // The target lies between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // which gives the two bytes from 4, "/a".
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace(name, value);
    }
    std::size_t length = 0;
    // Only Content-Length gives a body. Without it the body is empty, and anything after the head
    // is read as the next request.
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      length = std::stoul(it->second);
    while (buffer.size() < length) {
      if (!fill()) return std::nullopt;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return request;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<Received> received_;
  std::deque<std::string> outbox_;
  bool outbox_done_ = false;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> written_{0};
};

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string header(const Received& request, const std::string& name) {
  // Repeated headers are joined with commas in order: two accept headers "a" and "b" give "a,b",
  // and a missing one gives an empty string. The name must be lower case.
  auto [first, last] = request.headers.equal_range(name);
  std::string values;
  for (auto it = first; it != last; ++it) values += (values.empty() ? "" : ",") + it->second;
  return values;
}

}  // namespace testsupport
