#include "platform/net/http.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/fake/manual_time.h"
#include "platform/net/curl/curl_client.h"
#include "platform/net/local/local_client.h"
#include "tests/support/http_answers.h"
#include "tests/support/test_proxy.h"
#include "tests/support/test_server.h"

using namespace platform;
using namespace platform::http;

namespace {

using namespace testsupport;

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// The clients behind the seam; what holds for every one of them is tested on each.
struct Backend {
  const char* name;
  std::shared_ptr<Client> (*make)(ClientOptions);
  // Whether a body counts as whole only once its very last byte arrived (curl does not wait for the last
  // byte of a chunked body's closing blank line).
  bool reads_to_the_last_byte;
};

const Backend kBackends[] = {
    {"Curl", [](ClientOptions options) { return curl_client(std::move(options)); }, false},
    {"Local", [](ClientOptions options) { return local_client(std::move(options)); }, true},
};

void PrintTo(const Backend& backend, std::ostream* out) {
  *out << backend.name;
}

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

class HttpClient : public ::testing::TestWithParam<Backend> {
 protected:
  std::shared_ptr<Client> make_client(ClientOptions options = {}) {
    return GetParam().make(std::move(options));
  }
};

TEST_P(HttpClient, SendsMethodHeadersAndJsonBody) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(201, "made"); });
  auto client = make_client();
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

TEST_P(HttpClient, PostWithoutBodySendsNoContentType) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  Request request = get(server.url("/api/shutdown"));
  request.method = "POST";
  ASSERT_TRUE(make_client()->send(request).ok());
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(header(received[0], "content-length"), "0");
  EXPECT_EQ(received[0].headers.count("content-type"), 0u);
}

TEST_P(HttpClient, HeaderThatWouldSplitTheRequestIsRefused) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  auto client = make_client();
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

TEST_P(HttpClient, AnswersOfEveryStatusAreResponses) {
  TestServer server([](const Received& r, TestServer::Connection& c) {
    c.respond(std::stol(r.target.substr(1)), R"({"error":"no"})");
  });
  auto client = make_client();
  for (long status : {200, 204, 404, 500, 599}) {
    auto response = client->send(get(server.url("/" + std::to_string(status))));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, status == 204 ? "" : R"({"error":"no"})");
  }
}

TEST_P(HttpClient, TimeOutCoversTheBody) {
  // Every byte comes in time to keep a per-read time-out from firing; the whole takes 5 s.
  TestServer server([&server](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100 && c.write("x") && server.pause(50ms); ++i) {
    }
    c.close();
  });
  Request request = get(server.url());
  request.timeout = 300ms;
  auto response = make_client()->send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().rfind("Operation timed out after ", 0), 0u) << response.error();
}

TEST_P(HttpClient, ConnectionRefusedNamesTheAddressAndPort) {
  auto client = make_client();
  const int port = closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  const std::string named = "Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after ";
  auto response = client->send(get(url));
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().starts_with(named)) << response.error();
  RealTime time;
  auto stream = client->open(get(url), time);
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.error().starts_with(named)) << stream.error();
}

TEST_P(HttpClient, OnlyHttpAddressesAreFetched) {
  auto response = make_client()->send(get("file:///etc/hostname"));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("not supported"), std::string::npos) << response.error();
}

TEST_P(HttpClient, SequentialRequestsReuseOneConnection) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, "ok"); });
  auto client = make_client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->send(get(server.url())).ok());
  EXPECT_EQ(server.connections(), 1);
}

TEST_P(HttpClient, OneClientServesManyThreadsAtOnce) {
  TestServer server([](const Received& r, TestServer::Connection& c) { c.respond(200, r.target); });
  auto client = make_client();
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

// --- answers cut short or stalled at any byte ---

// The server answers "/{answer}/{cut}" or "/{answer}/{cut}/stall" with the first `cut` bytes of that answer.
class HttpCutAnswer : public ::testing::TestWithParam<Backend> {
 protected:
  HttpCutAnswer()
      : server_([](const Received& r, TestServer::Connection& c) {
          std::size_t answer = std::stoul(r.target.substr(1));
          std::size_t cut = std::stoul(r.target.substr(r.target.find('/', 1) + 1));
          c.send_cut(raw_answers()[answer].bytes, cut, r.target.ends_with("/stall"));
        }) {}

  Request cut_request(std::size_t answer, std::size_t cut, bool stall) {
    return get(
        server_.url("/" + std::to_string(answer) + "/" + std::to_string(cut) + (stall ? "/stall" : "")));
  }

  // The bytes at the end of an answer that the client does not wait for.
  std::size_t unread(const RawAnswer& answer) const {
    return GetParam().reads_to_the_last_byte ? 0 : answer.unread;
  }

  TestServer server_;
  std::shared_ptr<Client> client_ = GetParam().make({});
};

TEST_P(HttpCutAnswer, ClosedAtEveryByte) {
  for (std::size_t a = 0; a < raw_answers().size(); ++a) {
    const RawAnswer& answer = raw_answers()[a];
    for (std::size_t cut = 0; cut <= answer.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(answer.name) + ", closed after " + std::to_string(cut) + " bytes");
      auto fetched = client_->fetch(cut_request(a, cut, false), wants_error_body);
      auto sent = client_->send(cut_request(a, cut, false));
      if (cut < answer.head_end) {
        ASSERT_FALSE(fetched) << "status " << fetched->status;
        EXPECT_FALSE(fetched.error().empty());
        ASSERT_FALSE(sent) << "status " << sent->status;
        EXPECT_FALSE(sent.error().empty());
        continue;
      }
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->status, answer.status);
      const bool whole = cut >= answer.bytes.size() - unread(answer);
      if (!wants_error_body(answer.status)) {
        ASSERT_TRUE(fetched->body) << fetched->body.error();
        EXPECT_EQ(*fetched->body, "") << "a success's body is not read";
      } else if (whole) {
        ASSERT_TRUE(fetched->body) << fetched->body.error();
        EXPECT_EQ(*fetched->body, answer.body);
      } else {
        EXPECT_FALSE(fetched->body) << "read as " << *fetched->body;
      }
      if (whole) {
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->body, answer.body);
      } else {
        EXPECT_FALSE(sent) << "read as " << sent->body;
      }
    }
  }
}

TEST_P(HttpCutAnswer, SuccessIsNotWaitedForPastItsHead) {
  const RawAnswer& ok = raw_answers()[0];
  for (std::size_t cut = ok.head_end; cut < ok.bytes.size(); ++cut) {
    SCOPED_TRACE("stalled after " + std::to_string(cut) + " bytes");
    Request request = cut_request(0, cut, true);
    request.timeout = 20s;
    auto started = std::chrono::steady_clock::now();
    auto fetched = client_->fetch(request, wants_error_body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->status, 200);
    ASSERT_TRUE(fetched->body);
    EXPECT_EQ(*fetched->body, "");
  }
}

TEST_P(HttpCutAnswer, StallBeforeTheHeadEndsFailsAndAStalledBodyIsUnread) {
  for (std::size_t a = 0; a < raw_answers().size(); ++a) {
    const RawAnswer& answer = raw_answers()[a];
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, answer.head_end - 1, answer.head_end + 1}) {
      SCOPED_TRACE(std::string(answer.name) + ", stalled after " + std::to_string(cut) + " bytes");
      Request request = cut_request(a, cut, true);
      request.timeout = 150ms;
      auto fetched = client_->fetch(request, wants_error_body);
      if (cut < answer.head_end) {
        ASSERT_FALSE(fetched) << "status " << fetched->status;
        EXPECT_TRUE(fetched.error().starts_with("Operation timed out after ")) << fetched.error();
      } else if (wants_error_body(answer.status)) {
        ASSERT_TRUE(fetched) << fetched.error();
        EXPECT_EQ(fetched->status, answer.status);
        ASSERT_FALSE(fetched->body);
        EXPECT_TRUE(fetched->body.error().starts_with("Operation timed out after ")) << fetched->body.error();
      }
    }
  }
}

TEST_P(HttpClient, AnswerWithoutABodyKeepsItsConnection) {
  TestServer server([](const Received& r, TestServer::Connection& c) {
    if (r.target == "/204") {
      c.write("HTTP/1.1 204 No Content\r\n\r\n");
    } else {
      c.respond(200, "");
    }
  });
  auto client = make_client();
  for (const char* path : {"/204", "/200", "/204"}) {
    auto fetched = client->fetch(get(server.url(path)), wants_error_body);
    ASSERT_TRUE(fetched) << fetched.error();
  }
  EXPECT_EQ(server.connections(), 1);
}

// --- streams ---

class HttpStream : public ::testing::TestWithParam<Backend> {
 protected:
  std::shared_ptr<Client> make_client() { return GetParam().make({}); }
  StreamRead read(Stream& stream) { return stream.next_chunk(real_, real_.now() + 10s); }
  RealTime real_;
};

TEST_P(HttpStream, DeliversChunksThenTheEnd) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto client = make_client();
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
  while (rest.size() < 10) {
    auto next = read(stream);
    ASSERT_EQ(next.kind, StreamRead::Kind::kChunk);
    rest += next.text;
  }
  EXPECT_EQ(rest, "\ndata: 2\n\n");
  server.finish();
  EXPECT_EQ(read(stream).kind, StreamRead::Kind::kEnd);
  EXPECT_EQ(read(stream).kind, StreamRead::Kind::kEnd);
}

// An event that arrives in one piece is handed over in one piece: a reader is not woken for every few
// hundred bytes of it.
TEST_P(HttpStream, ArrivalIsHandedOverWhole) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened) << opened.error();
  const std::string event = "event: state\ndata: " + std::string(8000, 'x') + "\n\n";
  int pieces = 0;
  for (int i = 0; i < 20; ++i) {
    auto reading = std::async(std::launch::async, [&] {
      std::size_t got = 0;
      for (; got < event.size(); ++pieces) {
        auto next = read(**opened);
        if (next.kind != StreamRead::Kind::kChunk) break;
        got += next.text.size();
      }
      return got;
    });
    EXPECT_EQ(reading.wait_for(5ms), std::future_status::timeout);  // the reader waits before it arrives
    server.push(event);
    ASSERT_EQ(reading.get(), event.size());
  }
  EXPECT_EQ(pieces, 20);
}

TEST_P(HttpStream, IdleDeadlineRunsOnTheInjectedClockAndLeavesTheStreamOpen) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Stream& stream = **opened;

  fake::ManualTime time;
  auto waiting = std::async(std::launch::async, [&] { return stream.next_chunk(time, time.now() + 45s); });
  ASSERT_TRUE(time.wait_for_waiters(1));
  time.advance(44s);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  time.advance(1s);
  EXPECT_EQ(waiting.get().kind, StreamRead::Kind::kTimedOut);

  server.push("late");
  auto late = stream.next_chunk(time, time.now() + 45s);
  EXPECT_EQ(late.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(late.text, "late");
}

TEST_P(HttpStream, AHeadThatDoesNotComeEndsTheOpenAtItsBoundOnTheInjectedClock) {
  const RawAnswer& ok = raw_answers()[0];
  for (std::size_t cut : {std::size_t{0}, ok.head_end - 1}) {
    SCOPED_TRACE("stalled after " + std::to_string(cut) + " bytes");
    TestServer server([&](const Received&, TestServer::Connection& c) { c.send_cut(ok.bytes, cut, true); });
    Request request = get(server.url());
    request.head_timeout = 45s;
    fake::ManualTime time;
    auto client = make_client();
    auto opening = std::async(std::launch::async, [&] { return client->open(request, time); });
    ASSERT_TRUE(time.wait_for_waiters(1));
    time.advance(44s);
    EXPECT_EQ(opening.wait_for(20ms), std::future_status::timeout);
    time.advance(1s);
    ASSERT_EQ(opening.wait_for(2s), std::future_status::ready);
    auto opened = opening.get();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Operation timed out after 45000 milliseconds waiting for the head of the answer");
  }
}

TEST_P(HttpStream, DestroyingWhileTheServerIsSilentReturnsPromptly) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto started = std::chrono::steady_clock::now();
  opened->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_P(HttpStream, BrokenTransferIsAFailureAfterTheBytesThatCame) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.write_chunk("data: 1\n\n");
    c.close();
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto first = read(**opened);
  EXPECT_EQ(first.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(first.text, "data: 1\n\n");
  auto failed = read(**opened);
  EXPECT_EQ(failed.kind, StreamRead::Kind::kFailed);
  EXPECT_FALSE(failed.text.empty());
  EXPECT_EQ(read(**opened).kind, StreamRead::Kind::kFailed);
}

TEST_P(HttpStream, HeadCutShortIsAFailureNotAnAnswer) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.send_cut("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 41, false);
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_FALSE(opened) << "status " << (*opened)->status();
  EXPECT_EQ(opened.error(), "transfer closed before the end of the response headers");
}

TEST_P(HttpStream, ErrorStatusBodyIsReadWhole) {
  TestServer server(
      [](const Received&, TestServer::Connection& c) { c.respond(500, R"({"error":"daemon is busy"})"); });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->status(), 500);
  EXPECT_EQ((*opened)->read_rest(), R"({"error":"daemon is busy"})");
}

// A long error body, read whole: every client stops at the same bound (16 MiB) instead of holding it all.
TEST_P(HttpStream, BodyReadWholePastTheBoundIsEmptyInEveryClient) {
  constexpr std::size_t kSent = 64u << 20;
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 503 X\r\nConnection: close\r\n\r\n");
    const std::string piece(64 << 10, 'x');
    for (std::size_t sent = 0; sent < kSent && c.write(piece); sent += piece.size()) {
    }
    c.close();
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->status(), 503);
  const std::string body = (*opened)->read_rest();
  EXPECT_TRUE(body.empty()) << body.size() << " bytes read whole";
}

TEST_P(HttpStream, DeclaredLengthIsTheHeadsOrNone) {
  TestServer server([](const Received& r, TestServer::Connection& c) {
    if (r.target == "/chunked") {
      c.start_chunked();
      c.write_chunk("data: 1\n\n");
      c.write("0\r\n\r\n");
    } else {
      c.respond(200, "0123456789");
    }
  });
  auto client = make_client();
  auto sized = client->open(get(server.url("/sized")), real_);
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_EQ((*sized)->declared_length(), std::optional<std::uint64_t>(10));
  EXPECT_EQ((*sized)->read_rest(), "0123456789");
  auto chunked = client->open(get(server.url("/chunked")), real_);
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ((*chunked)->declared_length(), std::nullopt);
  EXPECT_EQ((*chunked)->read_rest(), "data: 1\n\n");
}

TEST_P(HttpStream, ReaderThatFallsBehindHoldsBoundedMemoryAndLosesNothing) {
  constexpr std::size_t kTotal = 16u << 20;
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(64 << 10, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((sent + i) % 251);
      if (!c.write(piece)) return;
    }
  });
  auto opened = make_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Let the transfer run ahead until it stalls on the unread queue.
  std::size_t last = 0;
  for (int i = 0; i < 100 && (server.written() != last || last == 0); ++i) {
    last = server.written();
    std::this_thread::sleep_for(30ms);
  }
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
  EXPECT_LE(largest, (1u << 20) + (64u << 10));
}

// --- peers at their worst ---

// A server in a process of its own that sends `bytes` to its first client and then stops itself with
// SIGSTOP: its socket stays open and nothing more ever comes.
class StoppedServer {
 public:
  explicit StoppedServer(std::string bytes) : bytes_(std::move(bytes)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {  // only calls that are safe after fork() in a process with threads
      int client = ::accept(listen_fd_, nullptr, nullptr);
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      (void)::send(client, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
  }
  ~StoppedServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool stopped() const {
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_ && WIFSTOPPED(status);
  }

 private:
  std::string bytes_;
  int listen_fd_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_P(HttpClient, ServerThatStopsMidAnswerEndsAtTheRequestsBound) {
  struct Case {
    const char* name;
    std::string bytes;  // what the server sends before it stops
    bool head_whole;
  };
  const Case cases[] = {
      {"mid status line", "HTTP/1.1 50", false},
      {"mid head", "HTTP/1.1 500 Internal Server Error\r\nContent-Le", false},
      {"mid body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 16\r\n\r\n{\"err", true},
      {"mid chunked body", "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"erro\r\n", true},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedServer server(c.bytes);
    Request request = get(server.url());
    // Long enough for a forked server on a busy machine to have sent its bytes before the bound.
    request.timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    auto fetched = client->fetch(request, wants_error_body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(server.stopped());
    if (!c.head_whole) {
      ASSERT_FALSE(fetched) << "status " << fetched->status;
      EXPECT_TRUE(fetched.error().starts_with("Operation timed out after ")) << fetched.error();
    } else {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->status, 500);
      ASSERT_FALSE(fetched->body);
      EXPECT_TRUE(fetched->body.error().starts_with("Operation timed out after ")) << fetched->body.error();
    }
  }
}

TEST_P(HttpClient, StreamFromAServerThatStoppedMidBodyTimesOutAndEndsAtOnce) {
  StoppedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n");
  RealTime real;
  auto opened = make_client()->open(get(server.url()), real);
  ASSERT_TRUE(opened) << opened.error();
  auto first = (*opened)->next_chunk(real, real.now() + 10s);
  EXPECT_EQ(first.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(first.text, "data: 1\n\n");
  EXPECT_EQ((*opened)->next_chunk(real, real.now() + 100ms).kind, StreamRead::Kind::kTimedOut);
  EXPECT_TRUE(server.stopped());
  auto started = std::chrono::steady_clock::now();
  opened->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

// A head that never ends, in lines or in one line, is cut off by the client's own bound on heads, or at
// the latest by the request's time-out; never read on without end.
TEST_P(HttpClient, HeadWithoutEndFailsWithinTheRequestsBound) {
  struct Case {
    const char* name;
    std::string start;
    std::string repeated;
  };
  const Case cases[] = {
      {"endless header lines", "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789abcdef\r\n"},
      {"one endless header line", "HTTP/1.1 200 OK\r\nX-Filler: ", std::string(4096, 'a')},
      {"endless status line", "HTTP/1.1 200 ", std::string(4096, 'O')},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](const Received&, TestServer::Connection& connection) {
      connection.write(c.start);
      for (int i = 0; i < 100000 && connection.write(c.repeated); ++i) {
      }
      connection.close();
    });
    Request request = get(server.url());
    request.timeout = 3s;
    auto started = std::chrono::steady_clock::now();
    auto fetched = client->fetch(request, wants_error_body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(fetched) << "status " << fetched->status;
    EXPECT_FALSE(fetched.error().empty());
    if (std::string_view(GetParam().name) == "Local") {
      EXPECT_EQ(fetched.error(), "the answer's head is larger than 65536 bytes");
    }
  }
}

TEST_P(HttpClient, DirectClientNeverAsksAProxyNamedInTheEnvironment) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, "direct"); });
  TestProxy proxy;
  ProxyEnvironment environment(proxy.url());
  ClientOptions options;
  options.direct = true;
  auto response = make_client(options)->send(get(server.url("/api/health")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

// The event stream's thread sleeps in the kernel while nothing arrives: no timer of its own wakes it.
TEST_P(HttpClient, StreamThreadSleepsWhileTheServerIsSilent) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  RealTime real;
  auto opened = make_client()->open(get(server.url()), real);
  ASSERT_TRUE(opened) << opened.error();
  auto switches = [] {
    // The voluntary context switches of this process's "event-stream" threads.
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "event-stream") continue;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
      }
    }
    return total;
  };
  server.push("data: 1\n\n");
  EXPECT_EQ((*opened)->next_chunk(real, real.now() + 10s).kind, StreamRead::Kind::kChunk);
  std::this_thread::sleep_for(500ms);  // past what follows an arrival (curl runs short timers after one)
  const long before = switches();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(switches() - before, 0);
}

// --- the local client's own rules ---

TEST(LocalHttpClient, RefusesEveryAddressButPlainHttpBeforeSendingAnything) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https", "https://127.0.0.1:" + port + "/api/health",
       "Protocol \"https\" not supported: the local client speaks plain http only"},
      {"https in capitals", "HTTPS://127.0.0.1:" + port + "/",
       "Protocol \"https\" not supported: the local client speaks plain http only"},
      {"file", "file:///etc/hostname",
       "Protocol \"file\" not supported: the local client speaks plain http only"},
      {"no scheme", "127.0.0.1:" + port + "/api/health", "Malformed URL: no scheme"},
      {"credentials", "http://user:secret@127.0.0.1:" + port + "/",
       "Malformed URL: credentials are not supported"},
      {"no host", "http://:" + port + "/", "Malformed URL: no host"},
      {"port past 65535", "http://127.0.0.1:65536/", "Malformed URL: bad port number"},
      {"port that is not a number", "http://127.0.0.1:8o/", "Malformed URL: bad port number"},
      {"blank in the path", "http://127.0.0.1:" + port + "/api/a b",
       "Malformed URL: characters not allowed in a request target"},
      {"line break in the path", "http://127.0.0.1:" + port + "/api\r\nX-Injected: 1",
       "Malformed URL: characters not allowed in a request target"},
  };
  auto client = local_client();
  RealTime real;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client->send(get(c.url));
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_EQ(response.error(), c.error);
    auto stream = client->open(get(c.url), real);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.error);
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(LocalHttpClient, AddressIsSentAsWrittenWithItsHostAndPort) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  struct Case {
    std::string url;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, "/", "127.0.0.1:" + port},
      {"http://127.0.0.1:" + port + "//api/health", "//api/health", "127.0.0.1:" + port},
      {"http://127.0.0.1:" + port + "?a=1#part", "/?a=1", "127.0.0.1:" + port},
      {"http://localhost:" + port + "/by/name", "/by/name", "localhost:" + port},
  };
  auto client = local_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = client->send(get(c.url));
    ASSERT_TRUE(response) << response.error();
    auto received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().target, c.target);
    EXPECT_EQ(header(received.back(), "host"), c.host);
  }
}

TEST(LocalHttpClient, NeverAsksAProxyWhateverTheOptionsSay) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, "direct"); });
  TestProxy proxy;
  ProxyEnvironment environment(proxy.url());
  RealTime real;
  auto client = local_client(ClientOptions{});
  auto response = client->send(get(server.url("/api/health")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "direct");
  EXPECT_TRUE(client->open(get(server.url("/api/events")), real));
  EXPECT_TRUE(proxy.requests().empty());
}

// A body read into memory has a bound; a streamed body has none, its reader paces it.
TEST(LocalHttpClient, BodyPastItsBoundFailsTheBodyNotTheAnswer) {
  constexpr std::size_t kBound = 16u << 20;
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 500 X\r\nContent-Length: " + std::to_string(kBound + 1) + "\r\n\r\n");
    const std::string piece(64 << 10, 'x');
    for (std::size_t sent = 0; sent <= kBound && c.write(piece); sent += piece.size()) {
    }
    c.close();
  });
  auto client = local_client();
  auto fetched = client->fetch(get(server.url()), wants_error_body);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->status, 500);
  ASSERT_FALSE(fetched->body);
  EXPECT_EQ(fetched->body.error(), "the answer's body is larger than 16777216 bytes");

  RealTime real;
  auto opened = client->open(get(server.url()), real);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->status(), 500);
  EXPECT_EQ((*opened)->read_rest(), "") << "read whole, a stream's body has the same bound";
}

INSTANTIATE_TEST_SUITE_P(Backends, HttpClient, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, HttpCutAnswer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, HttpStream, ::testing::ValuesIn(kBackends), backend_name);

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
  for (auto [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
