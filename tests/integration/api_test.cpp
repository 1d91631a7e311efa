/*
 * Tests the daemon client in api. It covers check_response's mapping of a status and body to an
 * error text, and the five requests against a local recording server: their method, path, bearer
 * header and exact body, that they bypass an environment proxy, how health is parsed, the texts of
 * refusals, answers cut short or stalled, and how report_desktop logs failures. The ApiRequests
 * fixture starts one server whose reply is set through answer(); several tests replace that server
 * with their own for each case.
 */
#include "src/api.h"

#include <gmock/gmock.h>

#include "src/shell.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/test_proxy.h"
#include "tests/support/test_server.h"
#include "platform/net/curl/curl_client.h"

namespace tessel::testing {
namespace {

using ::testing::HasSubstr;
using testsupport::closed_port;
using testsupport::header;
using testsupport::Received;
using testsupport::TestServer;

struct CheckCase {
  long status;
  std::string body;
  std::optional<std::string> error;  // none: passes
};

// The cases show the rule. Every status from 200 to 299 passes, whatever the body. Any other
// status gives the "error" string when the body is exactly a JSON object with a string "error",
// even an empty one. Anything else, including trailing text or a non-string error, gives the
// status line text, with "<unknown status code>" for codes without a name.
TEST(CheckResponse, TurnsEveryRefusalIntoOneText) {
  const CheckCase cases[] = {
      {200, "anything at all", std::nullopt},
      {204, "", std::nullopt},
      {299, R"({"error":"not looked at"})", std::nullopt},
      {500, R"({"error":"x"})", "x"},
      {500, R"({"error":""})", ""},
      {409, R"({"other":1,"error":"Tessel refused to stop"})", "Tessel refused to stop"},
      {500, R"({"error":5})", "500 Internal Server Error"},
      {500, R"({"error":null})", "500 Internal Server Error"},
      {500, R"(["error"])", "500 Internal Server Error"},
      {500, R"("x")", "500 Internal Server Error"},
      {500, "not json", "500 Internal Server Error"},
      {500, R"({"error":"x"} trailing)", "500 Internal Server Error"},
      {500, "", "500 Internal Server Error"},
      {599, "", "599 <unknown status code>"},
      {404, "<html>gone</html>", "404 Not Found"},
      {302, "", "302 Found"},
      {199, "", "199 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output, since all cases share the same expectation lines.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto s = api::check_response(c.status, c.body);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      // ASSERT returns from the whole test function, so the remaining cases are skipped once one
      // case unexpectedly passes.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), *c.error);
    }
  }
}

// Requests against a local server that records them; the answer per path is set by the test.
class ApiRequests : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The handler runs on server threads, so it reads the answer fields under answer_mutex;
    // /api/health gets health_body, and every other path gets the body set by answer().
    server = std::make_unique<TestServer>([this](const Received& r, TestServer::Connection& c) {
      std::lock_guard lock(answer_mutex);
      c.respond(answer_status, r.target.ends_with("/api/health") ? health_body : answer_body);
    });
  }
  void TearDown() override {
    app->runtime().wait_idle();
    server.reset();
    ShellFixture::TearDown();
  }

  // An attachment as the supervision loop makes it, with the program's own client for the daemon.
  AttachedDaemon daemon(std::string base) { return {std::move(base), "s3cret", api::make_client()}; }

  // The five requests to the daemon.
  struct Form {
    const char* name;
    std::function<void(const AttachedDaemon&)> send;
    const char* method;
    const char* path;
    bool bearer;
    std::optional<std::string> json_body;  // none: no body and no Content-Type
  };
  // This table drives both request tests: each send ignores or checks the call's own result, while
  // method, path, headers and body are compared against what the server recorded.
  std::vector<Form> forms() {
    return {
        {"health",
         [](const AttachedDaemon& d) { (void)api::health(d.url); },
         "GET",
         "/api/health",
         false,
         {}},
        {"events",
         [](const AttachedDaemon& d) {
           platform::RealTime real;
           auto stream = api::events(d, real);
           EXPECT_TRUE(stream.ok()) << stream.error();
         },
         "GET",
         "/api/events",
         true,
         {}},
        {"action",
         [](const AttachedDaemon& d) { EXPECT_TRUE(api::post_action(d, TrayAction::TogglePause).ok()); },
         "POST", "/api/desktop/action", true, R"({"action":"togglePause"})"},
        {"shutdown",
         [](const AttachedDaemon& d) { EXPECT_TRUE(api::shutdown(d).ok()); },
         "POST",
         "/api/shutdown",
         true,
         {}},
        {"report",
         [this](const AttachedDaemon& d) {
           // report_desktop takes the shell and logs a failure there instead of returning it.
           api::report_desktop(d, DesktopReport{false, std::string("0.2.0")}, shell);
         },
         "PUT", "/api/desktop", true, R"({"startWithWindows":false,"appUpdate":"0.2.0"})"},
    };
  }
  void answer(long status, std::string body) {
    std::lock_guard lock(answer_mutex);
    answer_status = status;
    answer_body = std::move(body);
  }
  // Expects exactly one recorded request; when there is none, it returns an empty Received so that
  // the later comparisons fail instead of reading past the end.
  Received only_request() {
    auto received = server->received();
    EXPECT_EQ(received.size(), 1u);
    return received.empty() ? Received{} : received.back();
  }

  std::unique_ptr<TestServer> server;
  std::mutex answer_mutex;
  long answer_status = 204;
  std::string answer_body;
  // The health answer for /api/health, with pid 4242 and "cli", which the health test expects back
  // as Health{4242, LaunchedBy::Cli}.
  std::string health_body = R"({"pid":4242,"launchedBy":"cli"})";
};

TEST_F(ApiRequests, EachRequestHasItsMethodPathHeadersAndExactBody) {
  // The base address is used as written: one ending in "/" gives "//api".
  for (std::string tail : {"", "/"}) {
    for (const auto& form : forms()) {
      SCOPED_TRACE(std::string(form.name) + " with base ending in '" + tail + "'");
      // A fresh server for each form and tail, so only_request sees just this send's request.
      server = std::make_unique<TestServer>(
          [](const Received&, TestServer::Connection& c) { c.respond(204, ""); });
      form.send(daemon(server->url() + tail));
      auto r = only_request();
      EXPECT_EQ(r.method, form.method);
      EXPECT_EQ(r.target, tail + form.path);
      if (form.bearer) {
        EXPECT_EQ(header(r, "authorization"), "Bearer s3cret");
      } else {
        EXPECT_EQ(r.headers.count("authorization"), 0u);
      }
      if (form.json_body) {
        EXPECT_EQ(header(r, "content-type"), "application/json");
        EXPECT_EQ(r.body, *form.json_body);
      } else {
        EXPECT_EQ(r.headers.count("content-type"), 0u);
        EXPECT_EQ(r.body, "");
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log")) << "nothing failed, nothing is logged";
}

// The daemon is on 127.0.0.1 and its requests carry the bearer token: a proxy named in the
// environment must see none of them, and must not keep them from the daemon.
TEST_F(ApiRequests, NoRequestGoesThroughAProxyNamedInTheEnvironment) {
  testsupport::TestProxy proxy;
  testsupport::ProxyEnvironment environment(proxy.url());
  // The environment is in force: a client that honours it asks the proxy, which forwards nothing.
  platform::http::Request probe;
  probe.url = server->url("/probe");
  auto through = platform::http::curl_client()->send(probe);
  ASSERT_TRUE(through.ok()) << through.error();
  // The 502 comes from the proxy, which forwards nothing, and the single request it recorded
  // confirms the route.
  EXPECT_EQ(through->status, 502);
  ASSERT_THAT(proxy.requests(), ::testing::ElementsAre("GET " + server->url("/probe")));

  for (const auto& form : forms()) {
    SCOPED_TRACE(form.name);
    server =
        std::make_unique<TestServer>([](const Received&, TestServer::Connection& c) { c.respond(204, ""); });
    form.send(daemon(server->url()));
    EXPECT_EQ(only_request().target, form.path);
  }
  // The proxy still holds only the probe, so none of the five requests reached it.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log")) << "nothing failed, nothing is logged";
}

TEST_F(ApiRequests, HealthNeedsA2xxAnswerThatReadsAsHealth) {
  // The status and body set by answer() do not apply to /api/health, whose body comes from
  // health_body, so each case below sets both.
  answer(200, "");
  auto found = api::health(server->url());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Health{4242, LaunchedBy::Cli}));

  struct Case {
    long status;
    std::string body;
  };
  // Each case fails in exactly one way: a 2xx with no body, the right body under a 404, an object
  // without fields, and a negative pid.
  for (const auto& c : {Case{204, ""}, Case{404, R"({"pid":4242,"launchedBy":"cli"})"}, Case{200, "{}"},
                        Case{200, R"({"pid":-1,"launchedBy":"cli"})"}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    health_body = c.body;
    answer(c.status, "");
    EXPECT_FALSE(api::health(server->url()));
  }
  // A port with nothing listening gives no health either.
  EXPECT_FALSE(api::health("http://127.0.0.1:" + std::to_string(closed_port())));
}

TEST_F(ApiRequests, RefusedActionAndShutdownGiveTheCheckedText) {
  // The refusal's error string is returned as it stands; the 502's HTML is no JSON object, so its
  // status line is used instead.
  answer(409, R"({"error":"Tessel refused to stop"})");
  auto d = daemon(server->url());
  auto stopped = api::shutdown(d);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Tessel refused to stop");

  answer(502, "<html>bad gateway</html>");
  auto posted = api::post_action(d, TrayAction::UpdateHost);
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error(), "502 Bad Gateway");

  platform::RealTime real;
  // The event stream is refused in the same way: a 401 with an error string gives that string.
  answer(401, R"({"error":"unauthorized"})");
  auto stream = api::events(d, real);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "unauthorized");
}

// What the report, the action and the shutdown make of one raw answer, cut short or stalled: a 2xx is
// accepted the moment its head is in, a refusal is judged by the body that arrived whole (else none).
TEST_F(ApiRequests, SuccessIsAcceptedUnreadAndARefusalReadsOnlyAWholeBody) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 39\r\n\r\n";
  const std::string ok = ok_head + R"({"status":"accepted","more":"follows"})";
  // Content-Length 16 is exactly the length of {"error":"nope"}, so only the uncut answer lets the
  // refusal read as "nope".
  const std::string refused_head = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 16\r\n\r\n";
  const std::string refused = refused_head + R"({"error":"nope"})";
  // A 202 whose whole body is "<p>" shows that success does not depend on the body being JSON.
  const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 3\r\n\r\n<p>";
  struct Case {
    const char* name;
    std::string answer;
    std::size_t cut;  // bytes sent before the server closes or stalls
    bool stall;
    std::optional<std::string> error;  // none: accepted
  };
  // A cut of ok_head.size() + 5 sends five body bytes, and 17 is exactly "HTTP/1.1 200 OK\r\n",
  // the status line without any header; with stall set, the server keeps the connection open
  // instead of closing it.
  const Case cases[] = {
      {"2xx whose body breaks off", ok, ok_head.size() + 5, false, std::nullopt},
      {"2xx whose body stalls", ok, ok_head.size() + 5, true, std::nullopt},
      {"2xx whose body never comes", ok, ok_head.size(), true, std::nullopt},
      {"2xx with a body that is not JSON", accepted, accepted.size(), false, std::nullopt},
      {"refusal read whole", refused, refused.size(), false, "nope"},
      {"refusal whose body breaks off", refused, refused_head.size() + 10, false,
       "500 Internal Server Error"},
      {"refusal whose body never comes", refused, refused_head.size(), false, "500 Internal Server Error"},
      {"head that breaks off before its blank line", ok, ok_head.size() - 2, false,
       "transfer closed before the end of the response headers"},
      {"head that breaks off after its status line", ok, 17, false,
       "transfer closed before the end of the response headers"},
  };
  struct Request {
    const char* name;
    std::function<std::optional<std::string>(const AttachedDaemon&)> send;
  };
  // Turns a Status into its error text or none, so all three requests are compared against the
  // same Case::error.
  auto status_error = [](const platform::Status& s) { return s ? std::nullopt : std::optional(s.error()); };
  const Request requests[] = {
      {"action",
       [&](const AttachedDaemon& d) { return status_error(api::post_action(d, TrayAction::Pair)); }},
      {"shutdown", [&](const AttachedDaemon& d) { return status_error(api::shutdown(d)); }},
      {"report",
       [this](const AttachedDaemon& d) -> std::optional<std::string> {
         // report_desktop returns nothing, so its error is read back from the log. The file is
         // removed first so that only this call's line is found, and the text runs to the end of
         // that line.
         std::filesystem::remove(home / "daemon.log");
         api::report_desktop(d, DesktopReport{true, std::nullopt}, shell);
         auto text = log();
         const std::string prefix = "[app] couldn't report to Tessel: ";
         auto at = text.find(prefix);
         if (at == std::string::npos) return std::nullopt;
         return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
       }},
  };
  for (const auto& c : cases) {
    server = std::make_unique<TestServer>([&c](const Received&, TestServer::Connection& connection) {
      connection.send_cut(c.answer, c.cut, c.stall);
    });
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(r.send(daemon(server->url())), c.error);
      // Three seconds bounds each request, so a 2xx head must be accepted without waiting for a
      // stalled body.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
          << "waited for a time-out";
    }
  }
  server.reset();  // its connections still send from `cases`, which ends here
}

TEST_F(ApiRequests, FailedReportIsLoggedWithItsText) {
  answer(500, R"({"error":"disk full"})");
  api::report_desktop(daemon(server->url()), DesktopReport{std::nullopt, std::nullopt}, shell);
  // The daemon's error string follows the fixed prefix, one line for each failure.
  EXPECT_THAT(log(), HasSubstr("[app] couldn't report to Tessel: disk full\n"));

  std::filesystem::remove(home / "daemon.log");
  // A connection that nothing accepts is logged too, with the same prefix.
  api::report_desktop(daemon("http://127.0.0.1:" + std::to_string(closed_port())),
                      DesktopReport{true, std::nullopt}, shell);
  auto text = log();
  EXPECT_THAT(text, HasSubstr("[app] couldn't report to Tessel: "));
  EXPECT_THAT(text.substr(text.find("Tessel: ") + 8), ::testing::Not(::testing::StartsWith("\n")))
      << "the HTTP client's own text follows";
}

TEST_F(ApiRequests, SuccessfulReportLogsNothing) {
  answer(200, "not json, not read");
  api::report_desktop(daemon(server->url()), DesktopReport{true, std::nullopt}, shell);
  // An unset appUpdate is sent as JSON null, not left out.
  EXPECT_EQ(only_request().body, R"({"startWithWindows":true,"appUpdate":null})");
  // The 200's body is not JSON, yet nothing is logged, because a 2xx is accepted without reading
  // its body.
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));
}

}  // namespace
}  // namespace tessel::testing
