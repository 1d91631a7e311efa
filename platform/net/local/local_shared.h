#pragma once
// What the local client's files share: addresses, connections and one exchange of a request and its answer.
// Every connection has an I/O context of its own, run by the one thread that uses the connection at the
// time, so a request costs no thread and a stream's thread sleeps in the kernel until bytes arrive.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/local/local_client.h"

namespace platform::http::local {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// The most an answer's head may hold (status line, header lines, interim heads each on their own).
inline constexpr std::uint32_t kMaxHead = 64 << 10;
// The most a whole body read into memory may hold; a stream's body has no bound, its reader paces it.
inline constexpr std::uint64_t kMaxBody = 16 << 20;
// Bytes taken from the socket per read.
inline constexpr std::size_t kReadPiece = 64 << 10;

inline constexpr const char* kHeadCutShort = "transfer closed before the end of the response headers";

// An http address taken apart: where to connect and what to ask for.
struct Target {
  std::string host;  // as written, without the brackets of an IPv6 address
  std::uint16_t port = 80;
  std::string host_header;  // "host" or "host:port", as the Host header names it
  std::string path;         // the request target: path and query, as written
};

// Plain http only; the path is taken exactly as written (two slashes stay two).
Result<Target> parse_url(std::string_view url);

// One connection and the I/O context it runs on; used by one thread at a time.
struct Connection {
  // Room for a whole read up front: Beast reads no more than the buffer's free capacity (at least 512
  // bytes), so a small buffer would cut each arrival into many reads, and a reader woken for each.
  Connection() { buffer.reserve(kReadPiece); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether an idle connection may still carry a request: open, and nothing (not even its end) came since.
  bool idle_and_open();

  net::io_context context{1};
  // Keeps the context from stopping itself between operations, so only a stop from outside stops it.
  net::executor_work_guard<net::io_context::executor_type> busy = net::make_work_guard(context);
  tcp::socket socket{context};
  beast::flat_buffer buffer{kMaxHead + kReadPiece};  // bytes read past what the parser has taken
  bool open = false;
};

// One request and its answer on a connection, all bounded by the request's time-out from `started`.
// The I/O context is run by the calling thread; `Connection::context.stop()` from another thread makes
// the operation under way fail at once.
class Exchange {
 public:
  using Message = bhttp::request<bhttp::string_body>;
  using Parser = bhttp::response_parser<bhttp::buffer_body>;

  Exchange(Connection& connection, const Target& target, const Message& message,
           std::optional<TimePoint> deadline, TimePoint started);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Connects when the connection is new, sends the request and reads up to the final head (interim 1xx
  // heads are skipped). `retry` is set when a reused connection turned out closed before any answer.
  Status send_and_read_head(bool& retry);
  long status() const { return parser_->get().result_int(); }
  std::optional<std::uint64_t> declared_length() const;
  bool body_done() const { return parser_->is_done(); }
  // Reads what arrives of the body next (at least a byte unless it ended) into `data`; 0 at its end.
  Result<std::size_t> read_body(char* data, std::size_t size);
  // Whether the connection may carry the next request: the answer complete and keep-alive.
  bool reusable() const;
  // The description of a transfer that ran out of time.
  std::string timed_out() const;

 private:
  template <class Start>
  error_code await(Start&& start);
  Status head_failure(const error_code& ec, bool reused, bool& retry) const;

  Connection& connection_;
  const Target& target_;
  const Message& message_;
  TimePoint started_;
  net::steady_timer deadline_;
  bool has_deadline_ = false;
  bool expired_ = false;
  bool failed_ = false;
  bool head_ = false;
  std::uint64_t body_bytes_ = 0;
  std::optional<Parser> parser_;
};

// The request as the wire carries it; fails as `check_request` does.
Result<Exchange::Message> make_message(const Request& request, const Target& target);

// The deadline of a request that starts at `started`.
std::optional<TimePoint> deadline_of(const Request& request, TimePoint started);

// Idle connections kept for the next request to the same host and port.
class Pool {
 public:
  // An idle connection that is still open, or none.
  std::unique_ptr<Connection> take(const std::string& key);
  void give(const std::string& key, std::unique_ptr<Connection> connection);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> idle_;
};

class LocalClient final : public Client {
 public:
  Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body) override;
  Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time) override;

 private:
  Pool pool_;
};

}  // namespace platform::http::local
