/*
 * Unit tests for the platform HTTP client and its streams, run against an in-process HTTP/1.1
 * server on the loopback address. TestServer accepts connections on its own thread and starts one
 * worker per connection. Each worker parses a request into a Received record, keeps it for the
 * test to inspect, and passes it to a per-test handler that writes raw response bytes through a
 * Connection. In the streaming tests, the test thread feeds a chunked body with push and finish
 * while the handler blocks in relay_outbox. All of this waiting goes through one mutex and
 * condition variable, so the server's destructor can wake and join every thread.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace platform;
using namespace platform::http;

namespace {

// One parsed request as the server saw it, which tests compare with what the client was asked to
// send.
struct Received {
  std::string method;
  std::string target;
  // A multimap, so a header sent twice keeps both values; header() joins them with commas.
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A small HTTP/1.1 server on 127.0.0.1: one thread per connection, requests kept alive, each answered
// by the test's handler, which writes raw bytes. Handlers that wait do so through the server, so
// destroying it ends them.
class TestServer {
 public:
  // Writer handed to the handler. It lives on the worker's stack for the whole connection, so
  // successive kept-alive requests share it.
  class Connection {
   public:
    Connection(TestServer& server, int fd) : server_(server), fd_(fd) {}
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE. The send fails instead,
        // write returns false, and handlers use that to stop.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        // send may accept fewer bytes than offered, so the loop drops what went out and tries
        // again; written_ counts accepted bytes across all connections.
        bytes.remove_prefix(n);
        server_.written_ += n;
      }
      return true;
    }
    // The body is always framed with Content-Length, even when empty, and the reason phrase is a
    // fixed placeholder. Non-empty extra_headers must end each line with CRLF themselves, because
    // only the blank line follows them.
    void respond(long status, std::string_view body, std::string_view extra_headers = "") {
      write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body));
    }
    void start_chunked() {
      write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    bool write_chunk(std::string_view bytes) {
      char size[32];
      // Size line in lower-case hex: a 10-byte piece gives "a\r\n". An empty piece would write
      // size 0, which ends the body.
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return write(size + std::string(bytes) + "\r\n");
    }
    // Sends what the test queues with TestServer::push until it calls finish (then ends the body).
    void relay_outbox() {
      while (auto piece = server_.next_out()) {
        if (!write_chunk(*piece)) return;
      }
      // The terminating zero-size chunk goes out only after finish. When the server is stopping,
      // the body is left unterminated and the destructor's shutdown ends the socket.
      if (!server_.stopping()) write("0\r\n\r\n");
    }
    // Only marks the connection; serve reads no further requests once the handler returns, then
    // closes the socket.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

   private:
    TestServer& server_;
    int fd_;
    bool closed_ = false;
  };
  using Handler = std::function<void(const Received&, Connection&)>;

  // Binding port 0 lets the kernel choose a free port, which getsockname reads back into address.
  // A failure is reported to gtest, but construction carries on.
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
    // The acceptor starts only after port_ is set, because it then runs alongside the test.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Order matters. stopping_ is set and open sockets are shut down under the lock, so workers
  // blocked in recv or send return. notify_all wakes handlers in next_out or pause. Shutting the
  // listening socket makes accept fail, ending the acceptor. Only after that join can workers_ be
  // iterated without racing emplace_back.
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
  // Returns a copy, so the test can inspect it while workers keep appending.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts accepted connections; a client that reuses one kept-alive connection leaves it at 1.
  int connections() const { return connections_; }
  std::size_t written() const { return written_; }

  // Queues a body piece for the handler blocked in next_out; pieces go out in push order.
  void push(std::string piece) {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(piece));
    cv_.notify_all();
  }
  // After this, next_out still drains pieces already queued before it returns nothing.
  void finish() {
    std::lock_guard lock(mutex_);
    outbox_done_ = true;
    cv_.notify_all();
  }
  // For handlers: the next queued piece, or nothing once finished or stopping.
  std::optional<std::string> next_out() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || outbox_done_ || !outbox_.empty(); });
    // Stopping drops any queued pieces. Finishing only ends the stream once the queue is empty.
    if (stopping_ || outbox_.empty()) return std::nullopt;
    std::string piece = std::move(outbox_.front());
    outbox_.pop_front();
    return piece;
  }
  // For handlers: waits (in real time) until the server stops or `period` passes; false when stopping.
  bool pause(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns true when stopping_ became true, so the result is
    // inverted: true means the whole period passed.
    return !cv_.wait_for(lock, period, [&] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  void accept_loop() {
    for (;;) {
      // accept fails once the destructor shuts down the listening socket, which ends this loop.
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // Checked under the destructor's lock, so no worker starts after stopping_ is set with a
      // socket the destructor never shut down.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Requests are read one after another with a buffer that persists, so bytes of a next request
  // that arrive early are kept. Each request is recorded before the handler runs, so a handler
  // that blocks still leaves it visible to received().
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
    // Removed under the lock so the destructor never shuts down an fd number after it has been
    // closed and possibly reused.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  }

  // Returns nothing when the peer closes or recv fails before a full head and a Content-Length
  // body have arrived.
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
    // Drops the head and its blank line (4 bytes), leaving any body bytes already read at the
    // front of buffer.
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    // The target is the text between the first and last space: "GET /a b HTTP/1.1" gives "/a b".
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // Each pass takes the line after line_end. The head was cut before the blank line, so the last
    // header has no CRLF and npos ends the loop after it.
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // Only leading spaces are stripped. "x-empty:" and "x-empty: " both yield an empty value
      // that still adds an entry.
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace(name, value);
    }
    std::size_t length = 0;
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
  // Grows only while the server runs; joined in the destructor.
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Sockets still being served, kept so the destructor can shut them down.
  std::vector<int> open_fds_;
  std::vector<Received> received_;
  std::deque<std::string> outbox_;
  bool outbox_done_ = false;
  // Atomic because tests read it without the lock while workers update it.
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> written_{0};
};

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // The socket is closed without listening, so connecting to its port is refused unless something
  // else binds it in the meantime.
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

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Joins every value of a repeated header with commas. An absent header and one sent with an empty
// value both give "", so tests check count separately.
std::string header(const Received& request, const std::string& name) {
  auto [first, last] = request.headers.equal_range(name);
  std::string values;
  for (auto it = first; it != last; ++it) values += (values.empty() ? "" : ",") + it->second;
  return values;
}

// Expects the method, target, custom headers (including an empty one) and JSON body to arrive as
// given, json() to set the content type, and no Expect header.
TEST(HttpClient, SendsMethodHeadersAndJsonBody) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(201, "made"); });
  auto client = Client::create();
  Request request;
  request.method = "PUT";
  request.url = server.url("/api/desktop");
  request.headers = {{"authorization", "Bearer t0k3n"}, {"x-empty", ""}};
  request.json(R"({"a":1})");
  auto response = client->send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");

  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].target, "/api/desktop");
  EXPECT_EQ(header(received[0], "authorization"), "Bearer t0k3n");
  EXPECT_EQ(header(received[0], "x-empty"), "");
  EXPECT_EQ(received[0].headers.count("x-empty"), 1u);
  EXPECT_EQ(header(received[0], "content-type"), "application/json");
  EXPECT_EQ(received[0].headers.count("expect"), 0u);
  EXPECT_EQ(received[0].body, R"({"a":1})");
}

TEST(HttpClient, PostWithoutBodySendsNoContentType) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  Request request = get(server.url("/api/shutdown"));
  request.method = "POST";
  ASSERT_TRUE(Client::create()->send(request).ok());
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(header(received[0], "content-length"), "0");
  EXPECT_EQ(received[0].headers.count("content-type"), 0u);
}

// Each case would put a CR LF, space, colon or empty name into the header block. The client is
// expected to refuse before sending, so the server records no request.
TEST(HttpClient, HeaderThatWouldSplitTheRequestIsRefused) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  auto client = Client::create();
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"authorization", "Bearer a\r\nx-injected: 1"}, {"bad name", "v"}, {"", "v"}, {"a:b", "v"}}) {
    Request request = get(server.url());
    request.headers = {{name, value}};
    auto response = client->send(request);
    ASSERT_FALSE(response.ok()) << name;
    EXPECT_EQ(response.error(), "Malformed request header");
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(HttpClient, AnswersOfEveryStatusAreResponses) {
  TestServer server([](const Received& r, TestServer::Connection& c) {
    // The status comes from the path, so "/404" is answered with 404. For 204 the test expects the
    // client to report an empty body.
    c.respond(std::stol(r.target.substr(1)), R"({"error":"no"})");
  });
  auto client = Client::create();
  for (long status : {200, 204, 404, 500, 599}) {
    auto response = client->send(get(server.url("/" + std::to_string(status))));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, status == 204 ? "" : R"({"error":"no"})");
  }
}

TEST(HttpClient, TimeOutCoversTheBody) {
  // Every byte comes in time to keep a per-read time-out from firing; the whole takes 5 s.
  TestServer server([&server](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // One byte every 50 ms, stopping early when a write fails or the server stops, as happens once
    // the client gives up.
    for (int i = 0; i < 100 && c.write("x") && server.pause(50ms); ++i) {
    }
    c.close();
  });
  Request request = get(server.url());
  request.timeout = 300ms;
  auto response = Client::create()->send(request);
  ASSERT_FALSE(response.ok());
  // rfind with position 0 checks for a prefix.
  EXPECT_EQ(response.error().rfind("Operation timed out after ", 0), 0u) << response.error();
}

TEST(HttpClient, ConnectionRefusedGivesCurlsDescription) {
  auto client = Client::create();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/health";
  auto response = client->send(get(url));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("Couldn't connect to server"), std::string::npos) << response.error();
  RealTime time;
  auto stream = client->open(get(url), time);
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().find("Couldn't connect to server"), std::string::npos) << stream.error();
}

TEST(HttpClient, OnlyHttpAddressesAreFetched) {
  auto response = Client::create()->send(get("file:///etc/hostname"));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("not supported"), std::string::npos) << response.error();
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, "ok"); });
  auto client = Client::create();
  // Five sequential requests on one client; a single accepted connection shows keep-alive reuse.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->send(get(server.url())).ok());
  EXPECT_EQ(server.connections(), 1);
}

// Eight threads of 25 requests give 200 in all. The server echoes the target, so each reply can be
// matched to its own request.
TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  TestServer server([](const Received& r, TestServer::Connection& c) { c.respond(200, r.target); });
  auto client = Client::create();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client->send(get(server.url(path)));
        if (response.ok() && response->status == 200 && response->body == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 200);
}

// --- streams ---

class HttpStream : public ::testing::Test {
 protected:
  // Each read waits up to 10 s of real time, so a stuck stream fails the test instead of hanging
  // it.
  StreamRead read(Stream& stream) { return stream.next_chunk(real_, real_.now() + 10s); }
  RealTime real_;
};

TEST_F(HttpStream, DeliversChunksThenTheEnd) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto client = Client::create();
  Request request = get(server.url("/api/events"));
  request.headers = {{"authorization", "Bearer t"}};
  auto opened = client->open(request, real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Stream& stream = **opened;
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(header(server.received().at(0), "authorization"), "Bearer t");

  server.push("data: 1\n");
  auto first = read(stream);
  EXPECT_EQ(first.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(first.text, "data: 1\n");
  server.push("\ndata: 2");
  server.push("\n\n");
  std::string rest;
  // The two pushes may arrive as one chunk or two, so reading continues until all 10 bytes
  // ("\ndata: 2" plus "\n\n") are in.
  while (rest.size() < 10) {
    auto next = read(stream);
    ASSERT_EQ(next.kind, StreamRead::Kind::kChunk);
    rest += next.text;
  }
  EXPECT_EQ(rest, "\ndata: 2\n\n");
  server.finish();
  EXPECT_EQ(read(stream).kind, StreamRead::Kind::kEnd);
  // A second read after the end reports the end again.
  EXPECT_EQ(read(stream).kind, StreamRead::Kind::kEnd);
}

TEST_F(HttpStream, IdleDeadlineRunsOnTheInjectedClockAndLeavesTheStreamOpen) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = Client::create()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Stream& stream = **opened;

  ManualTime time;
  // next_chunk runs on another thread against the manual clock; wait_for_waiters makes sure it is
  // blocked before time advances.
  auto waiting = std::async(std::launch::async, [&] { return stream.next_chunk(time, time.now() + 45s); });
  ASSERT_TRUE(time.wait_for_waiters(1));
  time.advance(44s);
  // At 44 s of the 45 s deadline, the read must still be waiting.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  time.advance(1s);
  EXPECT_EQ(waiting.get().kind, StreamRead::Kind::kTimedOut);

  // After a time-out the stream stays usable, and data pushed later is read normally.
  server.push("late");
  auto late = stream.next_chunk(time, time.now() + 45s);
  EXPECT_EQ(late.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(late.text, "late");
}

TEST_F(HttpStream, DestroyingWhileTheServerIsSilentReturnsPromptly) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = Client::create()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto started = std::chrono::steady_clock::now();
  // Destroys the stream while the server sends nothing; 500 ms bounds how long that may block.
  opened->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_F(HttpStream, BrokenTransferIsAFailureAfterTheBytesThatCame) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.write_chunk("data: 1\n\n");
    // Closing without the zero-size chunk breaks the transfer mid-body.
    c.close();
  });
  auto opened = Client::create()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto first = read(**opened);
  EXPECT_EQ(first.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(first.text, "data: 1\n\n");
  auto failed = read(**opened);
  EXPECT_EQ(failed.kind, StreamRead::Kind::kFailed);
  EXPECT_FALSE(failed.text.empty());
  EXPECT_EQ(read(**opened).kind, StreamRead::Kind::kFailed);
}

TEST_F(HttpStream, ErrorStatusBodyIsReadWhole) {
  TestServer server(
      [](const Received&, TestServer::Connection& c) { c.respond(500, R"({"error":"daemon is busy"})"); });
  auto opened = Client::create()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->status(), 500);
  EXPECT_EQ((*opened)->read_rest(), R"({"error":"daemon is busy"})");
}

TEST_F(HttpStream, ReaderThatFallsBehindHoldsBoundedMemoryAndLosesNothing) {
  // 16 MiB sent in 64 KiB pieces, each byte being its offset modulo 251. 65536 mod 251 is 25, so a
  // lost or repeated piece shifts the pattern and is caught.
  constexpr std::size_t kTotal = 16u << 20;
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(64 << 10, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((sent + i) % 251);
      if (!c.write(piece)) return;
    }
  });
  auto opened = Client::create()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Let the transfer run ahead until it stalls on the unread queue.
  std::size_t last = 0;
  // Polls every 30 ms, up to 100 times, until two samples match, which means the sender has
  // stalled. last == 0 keeps it waiting until something has been written.
  for (int i = 0; i < 100 && (server.written() != last || last == 0); ++i) {
    last = server.written();
    std::this_thread::sleep_for(30ms);
  }
  // The sender must have stalled short of the total, which shows the client stopped reading from
  // the socket while its queue was full.
  EXPECT_LT(server.written(), kTotal);

  std::size_t received = 0;
  std::size_t largest = 0;
  bool intact = true;
  for (;;) {
    auto next = read(**opened);
    if (next.kind != StreamRead::Kind::kChunk) {
      EXPECT_EQ(next.kind, StreamRead::Kind::kEnd) << next.text;
      break;
    }
    for (std::size_t i = 0; i < next.text.size(); ++i) {
      intact = intact && next.text[i] == static_cast<char>((received + i) % 251);
    }
    received += next.text.size();
    largest = std::max(largest, next.text.size());
  }
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  // No chunk may exceed 1 MiB plus one 64 KiB piece.
  EXPECT_LE(largest, (1u << 20) + (64u << 10));
}

TEST(HttpReasonPhrase, RegisteredCodesHaveTheirPhrase) {
  const std::vector<std::pair<long, std::string_view>> cases = {
      {200, "OK"},
      {204, "No Content"},
      {404, "Not Found"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {413, "Content Too Large"},
      {418, ""},
      {599, ""},
      {0, ""},
      {306, ""},
  };
  // Codes without a registered phrase, and 0, are expected to give an empty string.
  for (auto [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
