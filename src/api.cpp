/*
 * Builds the shell's requests to the daemon's local HTTP API, sends them and turns a refused
 * answer into an error text. The anonymous request helper stamps each request with the daemon's
 * address and bearer token, and send_and_check sends it on the daemon's own client before handing
 * the status and body to check_response. health instead builds its request by hand on a fresh
 * client from make_client, with no authorization header. events opens a stream rather than
 * fetching a whole answer, and judges a non-2xx head by the same check_response rule.
 */
#include "src/api.h"

#include <nlohmann/json.hpp>

#include "src/log.h"
#include "src/shell.h"
#include "platform/net/local_client.h"

namespace tessel::api {

namespace {

platform::http::Request request(const AttachedDaemon& daemon, std::string method, const char* path) {
  platform::http::Request r;
  r.method = std::move(method);
  r.url = daemon.url + path;  // joined as text, exactly as the daemon wrote its address
  r.headers.emplace_back("authorization", "Bearer " + daemon.token);
  return r;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// A 2xx answer is accepted without reading its body; another one is judged by its body, which counts as
// empty when it cannot be read whole.
platform::Status send_and_check(const AttachedDaemon& daemon, const platform::http::Request& r) {
  if (!daemon.client) return platform::err("no HTTP client");
  // The predicate asks for the body only on a non-2xx status, the one case check_response looks at
  // it.
  auto answer = daemon.client->fetch(r, [](long status) { return !is_success(status); });
  // A transport failure has no status, so its error is returned unchanged.
  if (!answer) return std::move(answer).take_error();
  // A missing body becomes the empty view, which fails to parse and so falls back to the status
  // line.
  return check_response(answer->status, answer->body ? std::string_view(*answer->body) : std::string_view());
}

}  // namespace

std::shared_ptr<platform::http::Client> make_client() {
  return platform::http::local_client();
}

platform::Status check_response(long status, std::string_view body) {
  if (is_success(status)) return {};
  // Without exceptions, an empty or malformed body parses to a discarded value that is no object.
  // For example, {"error":5} is an object but not a string, so it also gets the status line.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) return platform::err(it->get<std::string>());
  }
  auto phrase = platform::http::reason_phrase(status);
  return platform::err(std::to_string(status) + " " +
                       (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)));
}

// The health probe sends no token and uses a client of its own rather than an attached daemon's.
std::optional<Health> health(const std::string& base_url) {
  auto client = make_client();
  if (!client) return std::nullopt;
  platform::http::Request r;
  r.method = "GET";
  r.url = base_url + "/api/health";
  r.timeout = kHealthTimeout;
  // Another status is not read further.
  auto answer = client->fetch(r, is_success);
  // Transport failure, a non-2xx status, an unread body and a body read_health rejects all give
  // the same empty answer.
  if (!answer || !is_success(answer->status) || !answer->body) return std::nullopt;
  auto health = read_health(*answer->body);
  if (!health) return std::nullopt;
  return *health;
}

platform::Result<std::unique_ptr<platform::http::Stream>> events(const AttachedDaemon& daemon,
                                                                 platform::TimeSource& time) {
  if (!daemon.client) return platform::err("no HTTP client");
  auto r = request(daemon, "GET", "/api/events");
  r.head_timeout = kEventsHeadTimeout;
  // open returns once the head has arrived; kHealthTimeout-style whole-request limits don't apply,
  // only head_timeout.
  auto stream = daemon.client->open(r, time);
  if (!stream) return stream;
  auto status = (*stream)->status();
  if (!is_success(status)) {
    auto body = (*stream)->read_rest();  // empty when it cannot be read whole
    // check_response errs on every non-2xx status, so this branch always drops the stream and
    // returns the body's error text.
    if (auto s = check_response(status, body); !s) return std::move(s).take_error();
  }
  // Reached only with a 2xx head; the body is left unread for the caller.
  return stream;
}

platform::Status post_action(const AttachedDaemon& daemon, TrayAction action) {
  auto r = request(daemon, "POST", "/api/desktop/action");
  r.json(write_action_body(action));
  r.timeout = kActionTimeout;
  return send_and_check(daemon, r);
}

platform::Status shutdown(const AttachedDaemon& daemon) {
  auto r = request(daemon, "POST", "/api/shutdown");
  r.timeout = kShutdownTimeout;
  return send_and_check(daemon, r);
}

void report_desktop(const AttachedDaemon& daemon, const DesktopReport& report, std::shared_ptr<Shell> shell) {
  auto r = request(daemon, "PUT", "/api/desktop");
  r.json(write_desktop_report(report));
  r.timeout = kReportTimeout;
  // A failure is only logged, not returned, so callers can't tell a lost report from a delivered
  // one.
  if (auto s = send_and_check(daemon, r); !s) shell->log("couldn't report to Tessel: " + s.error());
}

}  // namespace tessel::api
