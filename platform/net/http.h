#pragma once
// HTTP client on libcurl. One Client per attachment, used from any number of threads at once; it keeps
// connections, DNS answers and TLS sessions for reuse. Certificates and host names are always verified.
// Error texts are curl's own descriptions of the failure.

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

namespace detail {
struct Shared;
struct StreamState;
}  // namespace detail

// A response whose head has arrived and whose body is still coming. Destroying it aborts the
// transfer at once, also while the server sends nothing.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  long status() const;
  // The body's length as the head declared it, none when it declared none.
  std::optional<std::uint64_t> declared_length() const;
  // Waits on `time` until bytes arrive, the body ends or fails, or `deadline` passes. After kEnd or
  // kFailed every further read answers the same.
  StreamRead next_chunk(TimeSource& time, TimePoint deadline);
  // The whole rest of the body, waiting for as long as it takes (bounded only by the request's
  // time-out); empty when the transfer fails.
  std::string read_rest();

 private:
  friend class Client;
  explicit Stream(std::unique_ptr<detail::StreamState> state);
  std::unique_ptr<detail::StreamState> state_;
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
  static std::shared_ptr<Client> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer; a head or a body that breaks off fails it.
  Result<Response> send(const Request& request);
  // Sends the request and waits for the head of the answer, then reads the body only when `wants_body`
  // says so for the status; an unwanted body is not waited for. Fails only when no whole head arrives.
  Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body);
  // Sends the request and returns once the head of the answer has arrived (waiting on `time`);
  // the body is then read from the stream.
  Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time);

 private:
  explicit Client(std::shared_ptr<detail::Shared> shared);
  std::shared_ptr<detail::Shared> shared_;
};

// The registered reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view reason_phrase(long status);

}  // namespace platform::http
