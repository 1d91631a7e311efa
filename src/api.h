#pragma once
// The shell's side of the daemon's local HTTP API: five requests, bearer authorization on all but
// the health probe, and the rule that turns a refused answer into an error text.

#include <memory>
#include <optional>
#include <string>

#include "platform/net/http.h"
#include "src/records.h"

namespace tessel {

struct AttachedDaemon;
class Shell;

namespace api {

inline constexpr auto kHealthTimeout = std::chrono::seconds(1);
inline constexpr auto kReportTimeout = std::chrono::seconds(10);
inline constexpr auto kActionTimeout = std::chrono::seconds(30);
inline constexpr auto kShutdownTimeout = std::chrono::seconds(10);
// The event stream has no time-out; a daemon that stops before the stream's head is given as long as a
// silent stream (the supervision's idle limit), not for ever.
inline constexpr auto kEventsHeadTimeout = std::chrono::seconds(45);

// A client for the daemon's local API: plain http, and never through a proxy (a proxy named in the
// environment would otherwise see every request to 127.0.0.1, bearer token included).
std::shared_ptr<platform::http::Client> make_client();
// A 2xx status passes; otherwise the body's string "error", else "{code} {reason phrase}".
platform::Status check_response(long status, std::string_view body);
// GET "{url}/api/health" on a fresh client; nothing on any failure.
std::optional<Health> health(const std::string& base_url);
// GET "{url}/api/events": the open stream once its head has arrived with a 2xx status, within
// kEventsHeadTimeout.
platform::Result<std::unique_ptr<platform::http::Stream>> events(const AttachedDaemon& daemon,
                                                                 platform::TimeSource& time);
platform::Status post_action(const AttachedDaemon& daemon, TrayAction action);
platform::Status shutdown(const AttachedDaemon& daemon);
// Sends one desktop report; a failure is logged as "couldn't report to Tessel: {}".
void report_desktop(const AttachedDaemon& daemon, const DesktopReport& report, std::shared_ptr<Shell> shell);

}  // namespace api

}  // namespace tessel
