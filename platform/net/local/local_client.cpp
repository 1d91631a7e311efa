/*
 * Runs the local client over Beast: it parses plain http addresses into a Target, turns a Request
 * into a wire message and runs one Exchange per request on the connection's own I/O context, which
 * the calling thread drives through `await`. A request's deadline is a timer that closes the
 * socket when it fires, so the pending operation fails and is reported as a time-out. `fetch`
 * takes an idle connection from the Pool. When a reused connection turns out closed before any
 * answer, it retries once on a fresh one. It reads the body in pieces up to kMaxBody and gives the
 * connection back only when the exchange reports it reusable.
 */
#include <poll.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <limits>

#include "platform/net/local/local_shared.h"

namespace platform::http {

namespace local {

namespace {

// Idle connections a client keeps; more would only hold sockets nobody reuses.
constexpr std::size_t kMaxIdle = 8;

// A letter, then letters, digits, '+', '-' or '.'; whether the scheme is allowed is left to
// check_local_scheme.
bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Bytes a request line or a Host header can carry without ending early or splitting.
bool is_visible(std::string_view text) {
  // Rejects space, control bytes and DEL; bytes from 0x80 up pass.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c != 0x7F; });
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// An answer the parser refused, rather than a failure of the socket.
bool is_parse_error(const error_code& ec) {
  // Compares categories, so any Beast HTTP error counts; callers test end_of_stream and
  // partial_message, which share that category, before this.
  return ec.category() == error_code(bhttp::error::bad_version).category();
}

// `started` values come from steady_clock::now, so both ends use the same clock.
long long milliseconds_since(TimePoint started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
      .count();
}

}  // namespace

Result<Target> parse_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) {
    return err("Malformed URL: no scheme");
  }
  if (auto allowed = check_local_scheme(url); !allowed) return std::move(allowed).take_error();
  std::string_view rest = url.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  tail = tail.substr(0, tail.find('#'));
  if (authority.find('@') != std::string_view::npos)
    return err("Malformed URL: credentials are not supported");

  Target target;
  std::string_view port;
  bool has_port = false;
  // "[::1]:9000" gives host "::1" and port "9000"; anything after ']' must start with ':'.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return err("Malformed URL: unclosed IPv6 address");
    target.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return err("Malformed URL: bad port number");
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
  } else {
    // The last colon splits host from port; "h:" leaves an empty port, which keeps the default 80.
    const auto colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    has_port = colon != std::string_view::npos;
    if (has_port) port = authority.substr(colon + 1);
  }
  if (target.host.empty() || !is_visible(target.host)) return err("Malformed URL: no host");
  if (has_port && !port.empty()) {
    // The digit and length checks run first, so stoul never sees a value it cannot convert; only 1
    // to 65535 pass.
    if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535) {
      return err("Malformed URL: bad port number");
    }
    target.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
  }
  // Brackets return for the Host header and the port is added only when it is not 80: "[::1]:8080"
  // stays "[::1]:8080", "h:80" becomes "h".
  target.host_header = authority.starts_with('[') ? "[" + target.host + "]" : target.host;
  if (target.port != 80) target.host_header += ":" + std::to_string(target.port);

  // An empty tail asks for "/", and a query alone gets a leading slash ("?x" becomes "/?x").
  if (tail.empty()) {
    target.path = "/";
  } else if (tail.starts_with('?')) {
    target.path = "/" + std::string(tail);
  } else {
    target.path = tail;
  }
  if (!is_visible(target.path)) return err("Malformed URL: characters not allowed in a request target");
  return target;
}

bool Connection::idle_and_open() {
  // Buffered bytes already disqualify. With a zero time-out, poll returns 0 only when nothing is
  // readable, and a peer's close counts as readable.
  if (!open || !socket.is_open() || buffer.size() != 0) return false;
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  return ::poll(&descriptor, 1, 0) == 0;
}

Result<Exchange::Message> make_message(const Request& request, const Target& target) {
  if (auto checked = check_request(request); !checked) return std::move(checked).take_error();
  Exchange::Message message;
  // 11 is HTTP/1.1.
  message.version(11);
  message.method_string(request.method);
  message.target(target.path);
  message.set(bhttp::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  // A body is sent when one is given or the method is not GET or HEAD, so a POST without one still
  // carries Content-Length: 0.
  const bool sends_body = request.body || (request.method != "GET" && request.method != "HEAD");
  if (sends_body) {
    message.body() = request.body.value_or(std::string());
    message.content_length(message.body().size());
  }
  return message;
}

std::optional<TimePoint> deadline_of(const Request& request, TimePoint started) {
  if (!request.timeout) return std::nullopt;
  // A floor of 1 ms, so a time-out of 0 still gives a deadline just after `started`.
  return started + std::max<Duration>(*request.timeout, std::chrono::milliseconds(1));
}

Exchange::Exchange(Connection& connection, const Target& target, const Message& message,
                   std::optional<TimePoint> deadline, TimePoint started)
    : connection_(connection),
      target_(target),
      message_(message),
      started_(started),
      deadline_(connection.context) {
  // Without a deadline no timer is armed, and the destructor has nothing to cancel.
  if (!deadline) return;
  has_deadline_ = true;
  deadline_.expires_at(*deadline);
  // The handler runs only inside `await` on this thread; closing the socket makes the pending
  // operation complete with an error, and `expired_` marks that error as the time-out.
  deadline_.async_wait([this](const error_code& ec) {
    if (ec) return;  // cancelled: the exchange ended in time
    expired_ = true;
    error_code ignored;
    connection_.socket.close(ignored);  // fails whatever is under way
    connection_.open = false;
  });
}

Exchange::~Exchange() {
  if (!has_deadline_) return;
  deadline_.cancel();
  // Runs the cancelled wait now, so no handler of this exchange is left for the connection's next one.
  while (connection_.context.poll_one() != 0) {
  }
}

template <class Start>
error_code Exchange::await(Start&& start) {
  std::optional<error_code> result;
  // The handler keeps only the error code; byte counts and endpoints are dropped. run_one may run
  // the timer's handler before this one.
  start([&result](const error_code& ec, auto&&...) { result = ec; });
  while (!result) {
    // Nothing more to run: the context was stopped from outside (a stream being destroyed).
    if (connection_.context.run_one() == 0) return net::error::operation_aborted;
  }
  return *result;
}

std::optional<std::uint64_t> Exchange::declared_length() const {
  // Known only once the head has been parsed.
  auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::string Exchange::timed_out() const {
  std::string text = "Operation timed out after " + std::to_string(milliseconds_since(started_)) +
                     " milliseconds with " + std::to_string(body_bytes_);
  // A text such as "...after 5001 milliseconds with 300 out of 1000 bytes received".
  if (head_ && declared_length()) text += " out of " + std::to_string(*declared_length());
  return text + " bytes received";
}

Status Exchange::send_and_read_head(bool& retry) {
  retry = false;
  // Already open here means the connection came from the pool.
  const bool reused = connection_.open;
  error_code ec;
  if (!connection_.open) {
    std::vector<tcp::endpoint> endpoints;
    // A literal address skips the look-up.
    auto address = net::ip::make_address(target_.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, target_.port);
    } else {
      // A name: looked up on this thread (an asynchronous look-up would start a thread of Asio's own).
      tcp::resolver resolver(connection_.context);
      auto found =
          resolver.resolve(target_.host, std::to_string(target_.port), tcp::resolver::numeric_service, ec);
      if (ec) {
        failed_ = true;
        return err("Could not resolve host: " + target_.host);
      }
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    ec = await([&](auto handler) { net::async_connect(connection_.socket, endpoints, std::move(handler)); });
    if (ec) {
      failed_ = true;
      if (expired_) return err(timed_out());
      return err("Failed to connect to " + target_.host + " port " + std::to_string(target_.port) +
                 " after " + std::to_string(milliseconds_since(started_)) + " ms: " + ec.message());
    }
    connection_.open = true;
    connection_.socket.set_option(tcp::no_delay(true), ec);
  }

  ec = await([&](auto handler) { bhttp::async_write(connection_.socket, message_, std::move(handler)); });
  if (ec) {
    failed_ = true;
    if (expired_) return err(timed_out());
    // A write failure warrants a retry only on a pooled connection.
    retry = reused;  // the server had closed the idle connection
    return err("Failed sending data to the peer: " + ec.message());
  }

  bool interim = false;
  for (;;) {
    // A parser holds one message, so each head, interim or final, gets a fresh one.
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    // Bounded by the caller, or paced by a stream's reader. Not boost::none: Beast 1.74 compares a length
    // against an empty optional as greater and refuses every body.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD has no body even when its head declares a length.
    if (message_.method() == bhttp::verb::head) parser_->skip(true);
    ec = await([&](auto handler) {
      bhttp::async_read_header(connection_.socket, connection_.buffer, *parser_, std::move(handler));
    });
    if (ec) {
      failed_ = true;
      // After an interim head the server clearly has the request, so no retry.
      return head_failure(ec, reused && !interim, retry);
    }
    if (status() >= 200) break;
    interim = true;  // an interim 1xx head is followed by the real one
  }
  head_ = true;
  return {};
}

Status Exchange::head_failure(const error_code& ec, bool reused, bool& retry) const {
  if (expired_) return err(timed_out());
  // "Empty reply" means no byte of the head arrived; only then, and only on a reused connection,
  // is a retry asked for.
  const bool nothing = !parser_->got_some();
  if (ec == bhttp::error::end_of_stream || ec == net::error::connection_reset) {
    if (nothing && reused) {
      retry = true;  // the server had closed the idle connection
      return err("Empty reply from server");
    }
    if (ec == net::error::connection_reset) return err("Recv failure: Connection reset by peer");
    return err(nothing ? "Empty reply from server" : kHeadCutShort);
  }
  if (ec == bhttp::error::partial_message) return err(kHeadCutShort);
  // Both codes mean the head outgrew kMaxHead.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return err("the answer's head is larger than " + std::to_string(kMaxHead) + " bytes");
  }
  if (is_parse_error(ec)) return err("malformed answer from the server: " + ec.message());
  return err("Recv failure: " + ec.message());
}

Result<std::size_t> Exchange::read_body(char* data, std::size_t size) {
  // A finished body reads as 0, its end.
  if (parser_->is_done()) return std::size_t{0};
  auto& body = parser_->get().body();
  for (;;) {
    // The parser writes into `data` and leaves in `body.size` the room it did not fill: with size
    // 65536 and 65000 left, 536 bytes arrived.
    body.data = data;
    body.size = size;
    body.more = true;
    error_code ec = await([&](auto handler) {
      bhttp::async_read_some(connection_.socket, connection_.buffer, *parser_, std::move(handler));
    });
    if (ec == bhttp::error::need_buffer) ec = {};  // the piece is full
    const std::size_t got = size - body.size;
    body_bytes_ += got;
    // An error is reported only when no byte came with it.
    if (ec && got == 0) {
      failed_ = true;
      if (expired_) return err(timed_out());
      if (ec == bhttp::error::partial_message) {
        // With Content-Length 1000 and 300 bytes read, this reports 700 remaining.
        if (auto rest = parser_->content_length_remaining()) {
          return err("transfer closed with " + std::to_string(*rest) + " bytes remaining to read");
        }
        return err("transfer closed with outstanding read data remaining");
      }
      if (ec == net::error::connection_reset) return err("Recv failure: Connection reset by peer");
      if (is_parse_error(ec)) {
        return err("malformed answer body from the server: " + ec.message());
      }
      return err("Recv failure: " + ec.message());
    }
    // A failure after some bytes comes again on the next read.
    if (got > 0 || parser_->is_done()) return got;
  }
}

bool Exchange::reusable() const {
  // Bytes left in the buffer would be taken as the start of the next answer, so they also rule
  // reuse out.
  return connection_.open && !expired_ && !failed_ && parser_ && parser_->is_done() &&
         parser_->keep_alive() && connection_.buffer.size() == 0;
}

std::unique_ptr<Connection> Pool::take(const std::string& key) {
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // Searched newest first, so the most recently returned connection is reused.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first != key) continue;
      connection = std::move(it->second);
      idle_.erase(std::next(it).base());
      break;
    }
  }
  // A stale connection is destroyed here, closing its socket, and the caller opens a new one.
  if (!connection || !connection->idle_and_open()) return nullptr;
  return connection;
}

void Pool::give(const std::string& key, std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kMaxIdle) {
    dropped = std::move(idle_.front().second);  // closed once the lock is released
    idle_.erase(idle_.begin());
  }
  // A key may appear several times: each idle connection to a host is kept.
  idle_.emplace_back(key, std::move(connection));
}

Result<Answer> LocalClient::fetch(const Request& request,
                                  const std::function<bool(long status)>& wants_body) {
  auto target = parse_url(request.url);
  if (!target) return std::move(target).take_error();
  auto message = make_message(request, *target);
  if (!message) return std::move(message).take_error();
  // The Host header text, so a key names host and port together.
  const std::string key = target->host_header;
  // Taken before any look-up or connect, so the time-out covers those too.
  const TimePoint started = std::chrono::steady_clock::now();
  const auto deadline = deadline_of(request, started);

  for (bool first = true;; first = false) {
    // Only the first attempt takes from the pool; the one retry always starts fresh.
    std::unique_ptr<Connection> connection = first ? pool_.take(key) : nullptr;
    if (!connection) connection = std::make_unique<Connection>();
    std::optional<Answer> answer;
    bool keep = false;
    bool retry = false;
    {
      // Scoped so the exchange, and with it the timer's pending handler, is gone before the
      // connection is pooled.
      Exchange exchange(*connection, *target, *message, deadline, started);
      auto head = exchange.send_and_read_head(retry);
      if (!head) {
        if (retry && first) continue;
        return std::move(head).take_error();
      }
      // The body stays an empty string when it is not wanted.
      answer.emplace(Answer{exchange.status()});
      // An unwanted body is not waited for: the connection is kept only when nothing follows the head.
      if (wants_body(answer->status)) {
        std::string body;
        for (;;) {
          const std::size_t at = body.size();
          // Never more than kMaxBody + 1 bytes, so one extra byte shows an oversized body: with 10
          // bytes of room left the piece is 11.
          body.resize(at + std::min<std::size_t>(kReadPiece, kMaxBody + 1 - at));
          auto got = exchange.read_body(body.data() + at, body.size() - at);
          if (!got) {
            answer->body = std::move(got).take_error();
            break;
          }
          body.resize(at + *got);
          if (body.size() > kMaxBody) {
            answer->body = err("the answer's body is larger than " + std::to_string(kMaxBody) + " bytes");
            break;
          }
          // Zero means the body ended.
          if (*got == 0) {
            answer->body = std::move(body);
            break;
          }
        }
      }
      keep = exchange.reusable();
    }
    // A connection that is not kept is destroyed with this iteration, closing its socket.
    if (keep) pool_.give(key, std::move(connection));
    return std::move(*answer);
  }
}

}  // namespace local

// The options are ignored.
std::shared_ptr<Client> local_client(ClientOptions) {
  return std::make_shared<local::LocalClient>();
}

}  // namespace platform::http
