#include "platform/net/curl/curl_client.h"
#include "platform/net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/fake/manual_time.h"
#include "tests/support/http_answers.h"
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

TEST(HttpClient, SendsMethodHeadersAndJsonBody) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(201, "made"); });
  auto client = curl_client();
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
  ASSERT_TRUE(curl_client()->send(request).ok());
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(header(received[0], "content-length"), "0");
  EXPECT_EQ(received[0].headers.count("content-type"), 0u);
}

TEST(HttpClient, HeaderThatWouldSplitTheRequestIsRefused) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, ""); });
  auto client = curl_client();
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
    c.respond(std::stol(r.target.substr(1)), R"({"error":"no"})");
  });
  auto client = curl_client();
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
    for (int i = 0; i < 100 && c.write("x") && server.pause(50ms); ++i) {
    }
    c.close();
  });
  Request request = get(server.url());
  request.timeout = 300ms;
  auto response = curl_client()->send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().rfind("Operation timed out after ", 0), 0u) << response.error();
}

TEST(HttpClient, ConnectionRefusedGivesCurlsDescription) {
  auto client = curl_client();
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
  auto response = curl_client()->send(get("file:///etc/hostname"));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("not supported"), std::string::npos) << response.error();
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  TestServer server([](const Received&, TestServer::Connection& c) { c.respond(200, "ok"); });
  auto client = curl_client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->send(get(server.url())).ok());
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  TestServer server([](const Received& r, TestServer::Connection& c) { c.respond(200, r.target); });
  auto client = curl_client();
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
class HttpCutAnswer : public ::testing::Test {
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

  TestServer server_;
  std::shared_ptr<Client> client_ = curl_client();
};

TEST_F(HttpCutAnswer, ClosedAtEveryByte) {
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
      const bool whole = cut >= answer.bytes.size() - answer.unread;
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

TEST_F(HttpCutAnswer, SuccessIsNotWaitedForPastItsHead) {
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

TEST_F(HttpCutAnswer, StallBeforeTheHeadEndsFailsAndAStalledBodyIsUnread) {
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

TEST(HttpClient, AnswerWithoutABodyKeepsItsConnection) {
  TestServer server([](const Received& r, TestServer::Connection& c) {
    if (r.target == "/204") {
      c.write("HTTP/1.1 204 No Content\r\n\r\n");
    } else {
      c.respond(200, "");
    }
  });
  auto client = curl_client();
  for (const char* path : {"/204", "/200", "/204"}) {
    auto fetched = client->fetch(get(server.url(path)), wants_error_body);
    ASSERT_TRUE(fetched) << fetched.error();
  }
  EXPECT_EQ(server.connections(), 1);
}

// --- streams ---

class HttpStream : public ::testing::Test {
 protected:
  StreamRead read(Stream& stream) { return stream.next_chunk(real_, real_.now() + 10s); }
  RealTime real_;
};

TEST_F(HttpStream, DeliversChunksThenTheEnd) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto client = curl_client();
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

TEST_F(HttpStream, IdleDeadlineRunsOnTheInjectedClockAndLeavesTheStreamOpen) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = curl_client()->open(get(server.url()), real_);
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

TEST_F(HttpStream, DestroyingWhileTheServerIsSilentReturnsPromptly) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.relay_outbox();
  });
  auto opened = curl_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto started = std::chrono::steady_clock::now();
  opened->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_F(HttpStream, BrokenTransferIsAFailureAfterTheBytesThatCame) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.start_chunked();
    c.write_chunk("data: 1\n\n");
    c.close();
  });
  auto opened = curl_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto first = read(**opened);
  EXPECT_EQ(first.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(first.text, "data: 1\n\n");
  auto failed = read(**opened);
  EXPECT_EQ(failed.kind, StreamRead::Kind::kFailed);
  EXPECT_FALSE(failed.text.empty());
  EXPECT_EQ(read(**opened).kind, StreamRead::Kind::kFailed);
}

TEST_F(HttpStream, HeadCutShortIsAFailureNotAnAnswer) {
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.send_cut("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 41, false);
  });
  auto opened = curl_client()->open(get(server.url()), real_);
  ASSERT_FALSE(opened) << "status " << (*opened)->status();
  EXPECT_EQ(opened.error(), "transfer closed before the end of the response headers");
}

TEST_F(HttpStream, ErrorStatusBodyIsReadWhole) {
  TestServer server(
      [](const Received&, TestServer::Connection& c) { c.respond(500, R"({"error":"daemon is busy"})"); });
  auto opened = curl_client()->open(get(server.url()), real_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->status(), 500);
  EXPECT_EQ((*opened)->read_rest(), R"({"error":"daemon is busy"})");
}

TEST_F(HttpStream, ReaderThatFallsBehindHoldsBoundedMemoryAndLosesNothing) {
  constexpr std::size_t kTotal = 16u << 20;
  TestServer server([](const Received&, TestServer::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(64 << 10, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((sent + i) % 251);
      if (!c.write(piece)) return;
    }
  });
  auto opened = curl_client()->open(get(server.url()), real_);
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
