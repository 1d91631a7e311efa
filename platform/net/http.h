#pragma once
// The HTTP client seam: requests, answers and streamed bodies, whatever library carries them (curl/ for the
// update transfers, local/ for services on this machine). A Client is used from any number of threads at
// once and keeps its connections for reuse; over https certificates and host names are always verified.
// Error texts are the client's own descriptions, naming what failed (the address and port refused, the
// time a request ran before it timed out).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/runtime.h"

namespace platform::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // From the start of the request until the whole body has arrived; none when empty.
  std::optional<Duration> timeout;
  // For a streamed answer (`Client::open`): how long to wait for its head; none when empty. Without it a
  // peer that stops before its head holds the caller for as long as `timeout` allows, which for a stream
  // is usually for ever.
  std::optional<Duration> head_timeout;

  // Sets the body and the header Content-Type "application/json".
  Request& json(std::string body);
};

struct Response {
  long status = 0;
  std::string body;
};

// An answer whose body was read only when the caller wanted it.
struct Answer {
  long status = 0;
  // The whole body (empty when it was not wanted), or the description of why it could not be read
  // whole: the transfer broke off or ran out of time after the head.
  Result<std::string> body = std::string();
};

// What one read of a streamed body gave.
struct StreamRead {
  enum class Kind {
    kChunk,     // `text` holds the bytes that arrived since the last read
    kEnd,       // the body is complete
    kTimedOut,  // nothing arrived before the deadline; the stream is still open
    kFailed,    // the transfer broke off; `text` is the description
  };
  Kind kind;
  std::string text;
};

// A response whose head has arrived and whose body is still coming. Destroying it aborts the
// transfer at once, also while the server sends nothing.
class Stream {
 public:
  Stream() = default;
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  virtual long status() const = 0;
  // The body's length as the head declared it, none when it declared none.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Waits on `time` until bytes arrive, the body ends or fails, or `deadline` passes. After kEnd or
  // kFailed every further read answers the same.
  virtual StreamRead next_chunk(TimeSource& time, TimePoint deadline) = 0;
  // The whole rest of the body, waiting for as long as it takes (bounded only by the request's
  // time-out); empty when the transfer fails or the body passes 16 MiB (`StreamQueue::kMaxWhole`).
  virtual std::string read_rest() = 0;
};

struct ClientOptions {
  // A PEM file of certificate authorities trusted besides the system store (for tests).
  std::optional<std::string> extra_ca_file;
  // Never through a proxy, whatever the environment names. Otherwise the usual variables
  // (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY, ...) are honoured.
  bool direct = false;
};

class Client {
 public:
  Client() = default;
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer; a head or a body that breaks off fails it.
  Result<Response> send(const Request& request);
  // Sends the request and waits for the head of the answer, then reads the body only when `wants_body`
  // says so for the status; an unwanted body is not waited for. Fails only when no whole head arrives.
  virtual Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body) = 0;
  // Sends the request and returns once the head of the answer has arrived (waiting on `time`);
  // the body is then read from the stream.
  virtual Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time) = 0;
};

// The description of a stream whose head did not arrive within the request's `head_timeout`.
std::string head_timed_out(Duration head_timeout);

// Refuses what no library may be handed: a method that is not a token ("Malformed request method"), a
// header name that is not a token or a value that could end its line ("Malformed request header").
Status check_request(const Request& request);

// Whether the request names the header, in any case.
bool has_header(const Request& request, std::string_view name);

// The registered reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view reason_phrase(long status);

}  // namespace platform::http
