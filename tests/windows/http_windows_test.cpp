// The HTTP client on WinHTTP against servers on the Linux side of wine (support/http_peer.py): the
// same cases as the curl client's (tests/platform/http_test.cpp) where the two behave alike, and what
// only the system's client has: its certificate stores, the user's proxy settings, its error texts.
//
// wine hands each chunk of a chunked body over only once the next chunk's size line has come, so the
// stream cases here wait for a piece only after the one behind it was sent.

#include "tests/windows/support/http_peer.h"

#include <wincrypt.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/fake/manual_time.h"
#include "platform/net/http.h"
#include "platform/net/local_client.h"
#include "platform/net/winhttp/winhttp_client.h"
#include "tests/support/http_answers.h"

namespace tessel::windows_test {
namespace {

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;
using testsupport::raw_answers;
using testsupport::RawAnswer;
using testsupport::wants_error_body;

// Options with `direct` set. The proxy test below shows such a client goes straight to the server
// even while the user's settings name a proxy, so every other test builds its client from these
// options to stay independent of the prefix's settings.
ClientOptions direct() {
  ClientOptions options;
  options.direct = true;
  return options;
}

// wine's WinHTTP differs from Windows' in what these tests say where they meet it.
bool under_wine() {
  // wine's ntdll exports wine_get_version and Windows' does not, so finding the export tells the
  // two apart at run time without any build flag.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// wine takes a chunked body that the connection cut short (mostly) for a whole one; Windows fails it.
bool chunked_cut_is_whole(const RawAnswer& answer) {
  // The search runs over the whole raw answer, head and body, so any answer whose bytes contain
  // "chunked" qualifies. Outside wine this is false for every answer.
  return under_wine() && answer.bytes.find("chunked") != std::string::npos;
}

// wine refuses (12152) an answer after an interim head whose final head ends with the bytes that came.
bool interim_tail_refused(const RawAnswer& answer, std::size_t cut, const Result<Answer>& fetched) {
  // All four conditions must hold. The answer must start with a 100 interim head, the cut must
  // reach at least the last byte before head_end, and the fetch must have failed with that code.
  // With head_end 60, cut 59 qualifies and cut 58 does not. Callers skip a qualifying case instead
  // of checking it.
  return under_wine() && answer.bytes.starts_with("HTTP/1.1 100") && cut + 1 >= answer.head_end && !fetched &&
         fetched.error().ends_with("(error 12152)");
}

// Only the url is set: method, headers and time-outs stay at Request's defaults, and tests that
// need another method set it afterwards.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Checks what the peer received as well as the answer. The empty x-empty header must arrive
// present with an empty value (count 1), json() must have set content-type, and the client must
// have added neither an Expect header nor a cookie.
TEST(HttpClient, SendsMethodHeadersAndJsonBody) {
  Peer peer;
  peer.handle({{"kind", "respond"}, {"status", 201}, {"body", "made"}});
  auto client = winhttp_client(direct());
  Request request;
  request.method = "PUT";
  request.url = peer.url("/api/desktop");
  request.headers = {{"authorization", "Bearer t0k3n"}, {"x-empty", ""}};
  request.json(R"({"a":1})");
  auto response = client->send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");

  auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].target, "/api/desktop");
  EXPECT_EQ(header(received[0], "authorization"), "Bearer t0k3n");
  EXPECT_EQ(header(received[0], "x-empty"), "");
  EXPECT_EQ(received[0].headers.count("x-empty"), 1u);
  EXPECT_EQ(header(received[0], "content-type"), "application/json");
  EXPECT_EQ(received[0].headers.count("expect"), 0u);
  EXPECT_EQ(received[0].headers.count("cookie"), 0u);
  EXPECT_EQ(received[0].body, R"({"a":1})");
}

// With no body, a POST must still announce content-length 0 and must not claim any content type.
TEST(HttpClient, PostWithoutBodySendsNoContentType) {
  Peer peer;
  Request request = get(peer.url("/api/shutdown"));
  request.method = "POST";
  ASSERT_TRUE(winhttp_client(direct())->send(request).ok());
  auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(header(received[0], "content-length"), "0");
  EXPECT_EQ(received[0].headers.count("content-type"), 0u);
}

// The first value would inject a second header line through CR LF, and the other three are names
// with a space, empty or with a colon. All four must fail with the same message, and the empty
// received list at the end shows the refusal came before anything reached the peer.
TEST(HttpClient, HeaderThatWouldSplitTheRequestIsRefused) {
  Peer peer;
  auto client = winhttp_client(direct());
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"authorization", "Bearer a\r\nx-injected: 1"}, {"bad name", "v"}, {"", "v"}, {"a:b", "v"}}) {
    Request request = get(peer.url());
    request.headers = {{name, value}};
    auto response = client->send(request);
    ASSERT_FALSE(response.ok()) << name;
    EXPECT_EQ(response.error(), "Malformed request header");
  }
  EXPECT_TRUE(peer.received().empty());
}

// The peer answers with the status named in the path. Every status, 5xx included, must come back
// as an ok() response rather than an error, and only 204 carries no body.
TEST(HttpClient, AnswersOfEveryStatusAreResponses) {
  Peer peer;
  peer.handle({{"kind", "status_from_path"}, {"body", R"({"error":"no"})"}});
  auto client = winhttp_client(direct());
  for (long status : {200, 204, 404, 500, 599}) {
    auto response = client->send(get(peer.url("/" + std::to_string(status))));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, status == 204 ? "" : R"({"error":"no"})");
  }
}

// The request is sent twice so the second can show that the first answer's Set-Cookie was not kept
// and replayed. Both received targets stay /feed, so the Location was not followed either.
TEST(HttpClient, RedirectIsAnAnswerAndIsNotFollowed) {
  Peer peer;
  peer.handle({{"kind", "respond"},
               {"status", 302},
               {"body", "moved"},
               {"headers", "Location: " + peer.url("/elsewhere") + "\r\nSet-Cookie: a=b\r\n"}});
  auto client = winhttp_client(direct());
  for (int i = 0; i < 2; ++i) {
    auto response = client->send(get(peer.url("/feed")));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->body, "moved");
  }
  auto received = peer.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].target, "/feed");
  EXPECT_EQ(received[1].headers.count("cookie"), 0u) << "no cookie is kept";
}

// A gap of 50 ms never reaches 300 ms, so only a deadline over the whole transfer can end it. The
// 2 s bound shows the client did not wait the whole 5 s.
TEST(HttpClient, TimeOutCoversTheBody) {
  // Every byte comes in time to keep a per-read time-out from firing; the whole takes 5 s.
  Peer peer;
  peer.handle({{"kind", "drip"}, {"total", 100}, {"every_ms", 50}});
  Request request = get(peer.url());
  request.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto response = winhttp_client(direct())->send(request);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().rfind("Operation timed out after ", 0), 0u) << response.error();
}

// closed_port gives a port nobody listens on. Both send and open must name the address and port in
// the same words, and the send's message ends with the WinHTTP error number.
TEST(HttpClient, ConnectionRefusedNamesTheAddressAndTheSystemsMessage) {
  auto client = winhttp_client(direct());
  const std::string port = std::to_string(closed_port());
  const std::string url = "http://127.0.0.1:" + port + "/api/health";
  const std::string expected = "couldn't connect to 127.0.0.1 port " + port + ": ";
  auto response = client->send(get(url));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), ::testing::StartsWith(expected));
  EXPECT_THAT(response.error(), ::testing::EndsWith("(error 12029)"));
  // open takes a time source for its deadlines. Here it is the real clock; later tests pass
  // fake::ManualTime to drive the same deadlines by hand.
  RealTime time;
  auto stream = client->open(get(url), time);
  ASSERT_FALSE(stream.ok());
  EXPECT_THAT(stream.error(), ::testing::StartsWith(expected));
}

// A file URL, an ftp URL and a string with no scheme must each be refused with a message
// containing "not supported".
TEST(HttpClient, OnlyHttpAddressesAreFetched) {
  auto client = winhttp_client(direct());
  for (const char* url : {"file:///C:/windows/win.ini", "ftp://127.0.0.1/x", "no scheme"}) {
    SCOPED_TRACE(url);
    auto response = client->send(get(url));
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("not supported"), std::string::npos) << response.error();
  }
}

// The peer counts accepted connections, so 1 after five sequential requests means the client kept
// the connection alive and reused it.
TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  Peer peer;
  peer.handle({{"kind", "respond"}, {"status", 200}, {"body", "ok"}});
  auto client = winhttp_client(direct());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->send(get(peer.url())).ok());
  EXPECT_EQ(peer.connections(), 1);
}

// Here the peer ends each connection after answering, so the client must open a new one every time
// rather than write to the closed one. Three requests therefore give three connections.
TEST(HttpClient, ConnectionTheServerEndedIsNotUsedAgain) {
  Peer peer;
  peer.handle({{"kind", "respond"}, {"status", 200}, {"body", "ok"}, {"close", true}});
  auto client = winhttp_client(direct());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Request request = get(peer.url("/api/desktop/action"));
    request.method = "POST";
    request.timeout = 5s;
    auto response = client->send(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "ok");
    // Without this pause the next request could race the close and reach the old connection before
    // the client has seen that it ended.
    std::this_thread::sleep_for(50ms);  // the end has reached the client
  }
  EXPECT_EQ(peer.connections(), 3);
}

// 8 threads of 25 requests make 200 in all. Each path is unique and echo_target answers with the
// target as the body, so an answer crossed between threads fails the body check and keeps good
// below 200.
TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  Peer peer;
  peer.handle({{"kind", "echo_target"}});
  auto client = winhttp_client(direct());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client->send(get(peer.url(path)));
        if (response.ok() && response->status == 200 && response->body == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 200);
}

// A 204 answer has no body to wait for. Had the client tried to read one, or dropped the
// connection after it, the peer would count more than one connection over the three fetches.
TEST(HttpClient, AnswerWithoutABodyKeepsItsConnection) {
  Peer peer;
  peer.handle({{"kind", "by_path"}, {"answers", {{"/204", "HTTP/1.1 204 No Content\r\n\r\n"}}}});
  auto client = winhttp_client(direct());
  for (const char* path : {"/204", "/200", "/204"}) {
    auto fetched = client->fetch(get(peer.url(path)), wants_error_body);
    ASSERT_TRUE(fetched) << fetched.error();
  }
  EXPECT_EQ(peer.connections(), 1);
}

// --- answers cut short or stalled at any byte ---

class HttpCutAnswer : public ::testing::Test {
 protected:
  // The peer is given every raw answer in raw_answers() order, so the index that cut_request puts
  // in the URL must be a position in raw_answers().
  HttpCutAnswer() {
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& answer : raw_answers()) answers.push_back(answer.bytes);
    peer_.handle({{"kind", "cut"}, {"answers", answers}});
  }

  // The first `cut` bytes of the answer, then the end of the connection or, with `stall`, silence.
  Request cut_request(std::size_t answer, std::size_t cut, bool stall) {
    // The path is /answer/cut, with /stall appended when stalling; answer 2 cut after 15 bytes
    // with a stall gives "/2/15/stall".
    return get(peer_.url("/" + std::to_string(answer) + "/" + std::to_string(cut) + (stall ? "/stall" : "")));
  }

  Peer peer_;
  std::shared_ptr<Client> client_ = winhttp_client(direct());
};

// Each raw answer is cut at every length from 0 to its full size, inclusive. Each cut is tried
// with fetch, which reads the body only when wants_error_body says so, and with send, which always
// reads it.
TEST_F(HttpCutAnswer, ClosedAtEveryByte) {
  for (std::size_t a = 0; a < raw_answers().size(); ++a) {
    const RawAnswer& answer = raw_answers()[a];
    for (std::size_t cut = 0; cut <= answer.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(answer.name) + ", closed after " + std::to_string(cut) + " bytes");
      auto fetched = client_->fetch(cut_request(a, cut, false), wants_error_body);
      auto sent = client_->send(cut_request(a, cut, false));
      // The head is incomplete, so neither call may invent an answer: both must fail with a
      // non-empty error.
      if (cut < answer.head_end) {
        ASSERT_FALSE(fetched) << "status " << fetched->status;
        EXPECT_FALSE(fetched.error().empty());
        ASSERT_FALSE(sent) << "status " << sent->status;
        EXPECT_FALSE(sent.error().empty());
        continue;
      }
      if (interim_tail_refused(answer, cut, fetched)) continue;
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->status, answer.status);
      // The client need not read the last `unread` bytes to have the whole body. With 120 bytes
      // and 5 unread, every cut from 115 up counts as whole.
      const bool whole = cut >= answer.bytes.size() - answer.unread;
      // wine may hand over a cut chunked body as if it were whole. Here the test asks only that
      // whatever send got is a prefix of the real body.
      if (!whole && chunked_cut_is_whole(answer)) {
        if (sent) {
          EXPECT_TRUE(answer.body.starts_with(sent->body)) << "read as " << sent->body;
        }
        continue;
      }
      // fetch never reads a body whose status does not want one, so that body is empty however
      // early the cut. A wanted body that is cut must be an error, never a shortened string.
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

// The first raw answer is a success (status 200). The stall starts at every byte from head_end on,
// under a 20 s time-out, and the fetch must return within 2 s, so it cannot be waiting for the
// body of a success.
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

// Each answer gets four stall points: at the start, 7 bytes in, one byte before the head ends and
// one byte after it. With a 150 ms time-out, a stall inside the head fails the fetch itself. After
// the head, a status whose body is wanted still gives the answer, but with the time-out as its
// body's error.
TEST_F(HttpCutAnswer, StallBeforeTheHeadEndsFailsAndAStalledBodyIsUnread) {
  for (std::size_t a = 0; a < raw_answers().size(); ++a) {
    const RawAnswer& answer = raw_answers()[a];
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, answer.head_end - 1, answer.head_end + 1}) {
      SCOPED_TRACE(std::string(answer.name) + ", stalled after " + std::to_string(cut) + " bytes");
      Request request = cut_request(a, cut, true);
      request.timeout = 150ms;
      auto fetched = client_->fetch(request, wants_error_body);
      if (interim_tail_refused(answer, cut, fetched)) continue;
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

// The open runs on another thread against the manual clock. wait_for_waiters(1) makes sure it is
// already waiting before time moves, so the 45 s bound is measured from a known point: still
// pending at 44 s, and ended with the exact message at 45 s.
TEST_F(HttpCutAnswer, AHeadThatDoesNotComeEndsTheOpenAtItsBoundOnTheInjectedClock) {
  const RawAnswer& ok = raw_answers()[0];
  for (std::size_t cut : {std::size_t{0}, ok.head_end - 1}) {
    SCOPED_TRACE("stalled after " + std::to_string(cut) + " bytes");
    Request request = cut_request(0, cut, true);
    request.head_timeout = 45s;
    fake::ManualTime time;
    auto opening = std::async(std::launch::async, [&] { return client_->open(request, time); });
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

// --- streams ---

class HttpStream : public ::testing::Test {
 protected:
  // The 10 s real-clock deadline turns a stuck stream into a failed read rather than a hung test.
  StreamRead read(Stream& stream) { return stream.next_chunk(real_, real_.now() + 10s); }
  // Reads chunks until `text` has come whole; false when the stream gives something else first.
  bool read_until(Stream& stream, const std::string& text) {
    // Texts are joined because the client may split or merge the peer's pushes. Reading stops once
    // at least text.size() bytes have come, so any extra byte makes the comparison false.
    std::string got;
    while (got.size() < text.size()) {
      auto next = read(stream);
      if (next.kind != StreamRead::Kind::kChunk) return false;
      got += next.text;
    }
    return got == text;
  }
  // A failed open is recorded as a test failure and yields null, so each caller's
  // ASSERT_TRUE(stream) stops there.
  std::unique_ptr<Stream> open_stream(const Request& request) {
    auto opened = client_->open(request, real_);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return nullptr;
    }
    return std::move(*opened);
  }
  Peer peer_;
  RealTime real_;
  std::shared_ptr<Client> client_ = winhttp_client(direct());
};

// Pushes come two at a time because of wine's chunk handling described at the top of the file. The
// first piece is read only after the second was pushed, and the rest only after finish(). kEnd is
// asked for twice, so the end must be reported again on later reads.
TEST_F(HttpStream, DeliversChunksThenTheEnd) {
  peer_.handle({{"kind", "stream"}});
  Request request = get(peer_.url("/api/events"));
  request.headers = {{"authorization", "Bearer t"}};
  auto stream = open_stream(request);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 200);
  EXPECT_FALSE(stream->declared_length());
  EXPECT_EQ(header(peer_.received().at(0), "authorization"), "Bearer t");

  // The first piece comes while the stream is still open, one piece behind at most (wine).
  peer_.push("data: 1\n");
  peer_.push("\ndata: 2");
  EXPECT_TRUE(read_until(*stream, "data: 1\n"));
  peer_.push("\n\n");
  peer_.finish();
  EXPECT_TRUE(read_until(*stream, "\ndata: 2\n\n"));
  EXPECT_EQ(read(*stream).kind, StreamRead::Kind::kEnd);
  EXPECT_EQ(read(*stream).kind, StreamRead::Kind::kEnd);
}

// Only the deadline elapses: kTimedOut at 45 s must leave the stream readable. "late" is followed
// by "r" so that wine hands it over, and only the first four bytes are compared because "r" may
// arrive in the same chunk.
TEST_F(HttpStream, IdleDeadlineRunsOnTheInjectedClockAndLeavesTheStreamOpen) {
  peer_.handle({{"kind", "stream"}});
  auto stream = open_stream(get(peer_.url()));
  ASSERT_TRUE(stream);

  fake::ManualTime time;
  auto waiting = std::async(std::launch::async, [&] { return stream->next_chunk(time, time.now() + 45s); });
  ASSERT_TRUE(time.wait_for_waiters(1));
  time.advance(44s);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  time.advance(1s);
  EXPECT_EQ(waiting.get().kind, StreamRead::Kind::kTimedOut);

  peer_.push("late");
  peer_.push("r");
  std::string late;
  while (late.size() < 4) {
    auto next = stream->next_chunk(real_, real_.now() + 10s);
    ASSERT_EQ(next.kind, StreamRead::Kind::kChunk);
    late += next.text;
  }
  EXPECT_EQ(late.substr(0, 4), "late");
}

// Destroying a stream while no data is pending must not wait for the server; 500 ms is the bound.
TEST_F(HttpStream, DestroyingWhileTheServerIsSilentReturnsPromptly) {
  peer_.handle({{"kind", "stream"}});
  auto stream = open_stream(get(peer_.url()));
  ASSERT_TRUE(stream);
  auto started = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

// The peer sends one chunk and then closes the connection without ending the body. Windows reports
// kFailed with a non-empty text; wine reports kEnd with an empty text. The extra read shows the
// same ending repeats.
TEST_F(HttpStream, BrokenTransferIsAFailureAfterTheBytesThatCame) {
  peer_.handle({{"kind", "chunk_then_close"}, {"chunk", "data: 1\n\n"}});
  auto stream = open_stream(get(peer_.url()));
  ASSERT_TRUE(stream);
  std::string got;
  StreamRead next;
  while ((next = read(*stream)).kind == StreamRead::Kind::kChunk) got += next.text;
  EXPECT_EQ(got, "data: 1\n\n");
  const auto ending =
      under_wine() ? StreamRead::Kind::kEnd : StreamRead::Kind::kFailed;  // see chunked_cut_is_whole
  EXPECT_EQ(next.kind, ending);
  EXPECT_EQ(next.text.empty(), ending == StreamRead::Kind::kEnd);
  EXPECT_EQ(read(*stream).kind, ending);
}

// Cutting after 41 bytes ends inside the Content-Type line, and this head has no closing blank
// line in any case, so the headers never end and open must fail with the quoted message.
TEST_F(HttpStream, HeadCutShortIsAFailureNotAnAnswer) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  peer_.handle({{"kind", "cut"}, {"answers", {head}}});
  auto opened = client_->open(get(peer_.url("/0/41")), real_);
  ASSERT_FALSE(opened) << "status " << (*opened)->status();
  EXPECT_EQ(opened.error(), "transfer closed before the end of the response headers");
}

// The body {"error":"daemon is busy"} is 26 bytes, which is the declared length, and read_rest
// must return all of it.
TEST_F(HttpStream, ErrorStatusBodyIsReadWhole) {
  peer_.handle({{"kind", "respond"}, {"status", 500}, {"body", R"({"error":"daemon is busy"})"}});
  auto stream = open_stream(get(peer_.url()));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 500);
  EXPECT_EQ(stream->declared_length(), 26u);
  EXPECT_EQ(stream->read_rest(), R"({"error":"daemon is busy"})");
}

// 16u << 20 is 16,777,216 bytes. The peer's written count is polled every 50 ms, at most 100 times
// (about 5 s), until it stops moving; while it is still 0 the polling goes on. Ending below the
// total shows the client stopped reading from the socket while nothing consumed its queue.
TEST_F(HttpStream, ReaderThatFallsBehindHoldsBoundedMemoryAndLosesNothing) {
  constexpr std::size_t kTotal = 16u << 20;
  peer_.handle({{"kind", "big"}, {"total", kTotal}});
  auto stream = open_stream(get(peer_.url()));
  ASSERT_TRUE(stream);
  // Let the transfer run ahead until it stalls on the unread queue.
  std::size_t last = 0;
  for (int i = 0; i < 100 && (peer_.written() != last || last == 0); ++i) {
    last = peer_.written();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(peer_.written(), kTotal);

  std::size_t received = 0;
  std::size_t largest = 0;
  bool intact = true;
  for (;;) {
    auto next = read(*stream);
    if (next.kind != StreamRead::Kind::kChunk) {
      EXPECT_EQ(next.kind, StreamRead::Kind::kEnd) << next.text;
      break;
    }
    for (std::size_t i = 0; i < next.text.size(); ++i) {
      // The byte at each absolute offset must equal that offset mod 251, so a dropped, repeated or
      // reordered piece breaks the pattern from that point on.
      intact = intact && next.text[i] == static_cast<char>((received + i) % 251);
    }
    received += next.text.size();
    largest = std::max(largest, next.text.size());
  }
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  // No single chunk may exceed 1 MiB plus 64 KiB, that is 1,114,112 bytes.
  EXPECT_LE(largest, (1u << 20) + (64u << 10));
}

// --- certificates ---

// The HTTPS cases trust the test authority as a user does: in the user's root store (of the tests'
// wine prefix), where the system's client looks.
class HttpsClient : public ::testing::Test {
 protected:
  // This runs once for the whole suite. CERT_STORE_ADD_REPLACE_EXISTING lets a prefix that already
  // holds the authority from an earlier run accept it again without an error.
  static void SetUpTestSuite() {
    const char* file = std::getenv("TESSEL_HTTP_CA");
    ASSERT_NE(file, nullptr) << "TESSEL_HTTP_CA names no file: run through tests/windows/wine-http-run";
    std::ifstream in(file, std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(der.empty()) << file;
    HCERTSTORE root =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(
        root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
        CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ::CertCloseStore(root, 0);
  }
  Peer peer_;
  std::shared_ptr<Client> client_ = winhttp_client(direct());
};

// The authority is trusted, so both send and open over HTTPS must read the body; "https" picks
// which of the peer's listeners is used.
TEST_F(HttpsClient, CertificateOfATrustedAuthorityForTheNameIsAccepted) {
  peer_.handle({{"kind", "respond"}, {"status", 200}, {"body", "secret"}});
  auto response = client_->send(get(peer_.https_url("https", "/feed")));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->body, "secret");
  RealTime time;
  auto stream = client_->open(get(peer_.https_url("https", "/feed")), time);
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ((*stream)->read_rest(), "secret");
}

// `server` names the peer listener whose port is used, and `fault` is the reason expected in the
// Windows message.
struct Refusal {
  const char* name;
  std::string server;
  bool by_address;  // 127.0.0.1 in place of the name the certificate is made out to
  std::string fault;
};

[[maybe_unused]] void PrintTo(const Refusal& c, std::ostream* out) {
  *out << c.name;
}

// The authorization header lets the final check mean something: the peer receiving nothing shows
// the secret never left the client. open must fail with exactly the same text as send.
TEST_F(HttpsClient, CertificateRefusedSaysWhyAndNothingIsSent) {
  const std::vector<Refusal> cases = {
      {"an authority nobody trusts", "untrusted", false, "issued by an authority that is not trusted"},
      {"another name", "wrong_name", false, "made out to another name"},
      {"an address the certificate does not name", "https", true, "made out to another name"},
  };
  peer_.handle({{"kind", "respond"}, {"status", 200}, {"body", "secret"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = c.by_address ? "127.0.0.1" : "localhost";
    Request request = get("https://" + host + ":" + peer_.port(c.server) + "/feed");
    request.headers = {{"authorization", "Bearer s3cret"}};
    auto response = client_->send(request);
    ASSERT_FALSE(response.ok()) << response->status;
    const std::string where = host + " port " + peer_.port(c.server);
    if (under_wine()) {
      // wine's client keeps the reason to itself and reports a failure of the secure channel.
      EXPECT_EQ(response.error(),
                "the secure connection to " + where +
                    " failed: an error occurred in the secure channel support (error 12157)");
    } else {
      EXPECT_EQ(response.error(), "the certificate of " + where + " was refused: it is " + c.fault);
    }
    RealTime time;
    auto stream = client_->open(request, time);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), response.error());
  }
  EXPECT_TRUE(peer_.received().empty());
}

// Setting extra_ca_file on this client must make the request fail with a named reason, and nothing
// may be sent.
TEST_F(HttpsClient, FileOfAuthoritiesIsRefusedNotIgnored) {
  ClientOptions options = direct();
  options.extra_ca_file = "C:\\ca.pem";
  auto client = winhttp_client(options);
  auto response = client->send(get(peer_.https_url("https", "/feed")));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), ::testing::HasSubstr("not a file of authorities"));
  EXPECT_TRUE(peer_.received().empty());
}

// --- proxies ---

// Sets the user's proxy settings (as the system's dialog writes them) until the end of the scope.
class UserProxySettings {
 public:
  explicit UserProxySettings(const std::string& proxy, const std::string& bypass) {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      // old_ is sized to the byte count the first query returned, and the second query fills it
      // with the raw bytes.
      old_.emplace(size, '\0');
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(old_->data()), &size);
    }
    std::string blob;
    auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    dword(0x46);  // the layout's version
    dword(1);     // a change counter
    dword(0x2);   // a named proxy, nothing automatic
    dword(static_cast<DWORD>(proxy.size()));
    blob += proxy;
    dword(static_cast<DWORD>(bypass.size()));
    blob += bypass;
    dword(0);  // no configuration script
    blob.append(32, '\0');
    ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                     static_cast<DWORD>(blob.size()));
  }
  // The saved bytes are written back, or the value is deleted when none existed, so the prefix is
  // left as it was found.
  ~UserProxySettings() {
    if (old_) {
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(old_->data()),
                       static_cast<DWORD>(old_->size()));
    } else {
      ::RegDeleteValueW(key_, kValue);
    }
    ::RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  // Empty when the value did not exist before the constructor ran.
  std::optional<std::string> old_;
};

// One test for both settings: the user's settings are the prefix's, and tests run side by side.
TEST(HttpProxy, OnlyAClientThatIsNotDirectTakesTheUsersProxy) {
  Peer peer;
  peer.handle({{"kind", "respond"}, {"status", 200}, {"body", "from the server"}});
  {
    // A new wine prefix holds no settings, which reads as "detect automatically"; nothing answers
    // here, so the requests go straight, and discovery is not asked again for the second.
    auto client = winhttp_client();
    for (int i = 0; i < 2; ++i) {
      auto started = std::chrono::steady_clock::now();
      auto response = client->send(get(peer.url("/feed")));
      ASSERT_TRUE(response.ok()) << response.error();
      EXPECT_EQ(response->body, "from the server");
      if (i == 1) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
      }
    }
    EXPECT_TRUE(peer.proxied().empty());
  }
  // "<-loopback>": the system's client would pass a loopback address by the proxy otherwise.
  UserProxySettings settings("127.0.0.1:" + peer.port("proxy"), "<-loopback>");

  auto through = winhttp_client()->send(get(peer.url("/probe")));
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_EQ(through->status, 502);
  // wine asks a proxy for the path alone, where Windows gives the whole address.
  EXPECT_THAT(peer.proxied(),
              ::testing::ElementsAre(::testing::AnyOf("GET " + peer.url("/probe"), "GET /probe")));

  auto straight = winhttp_client(direct())->send(get(peer.url("/api/health")));
  ASSERT_TRUE(straight.ok()) << straight.error();
  EXPECT_EQ(straight->body, "from the server");
  // The daemon's API client goes straight whatever options it is given.
  auto local = local_client(ClientOptions{})->send(get(peer.url("/api/state")));
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local->body, "from the server");
  EXPECT_EQ(peer.proxied().size(), 1u);
}

// --- the local client's own rules ---

TEST(LocalHttpClient, RefusesEveryAddressButPlainHttpBeforeSendingAnything) {
  Peer peer;
  peer.handle({{"kind", "respond"}, {"status", 200}, {"body", "ok"}});
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  std::string https = peer.https_url("https", "/api/health");
  // The capitals case replaces the first five characters, "https", with "HTTPS". The expected
  // message still names the scheme in lower case.
  const Case cases[] = {
      {"https", https, "Protocol \"https\" not supported: the local client speaks plain http only"},
      {"https in capitals", "HTTPS" + https.substr(5),
       "Protocol \"https\" not supported: the local client speaks plain http only"},
      {"file", "file:///C:/windows/win.ini",
       "Protocol \"file\" not supported: the local client speaks plain http only"},
  };
  auto client = local_client();
  RealTime real;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client->send(get(c.url));
    ASSERT_FALSE(response.ok()) << "status " << response->status;
    EXPECT_EQ(response.error(), c.error);
    auto stream = client->open(get(c.url), real);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), c.error);
  }
  EXPECT_TRUE(peer.received().empty());
  auto plain = client->send(get(peer.url("/api/health")));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->body, "ok");
}

}  // namespace
}  // namespace tessel::windows_test
