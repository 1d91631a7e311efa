// Streamed bodies: each stream runs its transfer on a thread of its own with WinHTTP's blocking calls
// and hands the bytes over through a bounded queue. The reader never waits for that thread: destroying
// the stream closes the request's handle if a call waits on it, which ends that call (Windows; wine
// finishes the call first, when bytes come or its receive time-out passes), and the thread makes no
// call after it. Otherwise the thread closes the handle itself before its next call.
//
// Why a thread and blocking calls rather than WinHTTP's asynchronous mode: closing the handle is the
// only way to end a waiting call in either mode, and wine ends neither mode's call at once; a thread of
// ours lets the reader go at once whatever the system does, keeps the transfer's steps in one straight
// function, and makes the bound on unread bytes plain (past it the thread stops reading and the sender
// waits on the connection).

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/net/winhttp/winhttp_shared.h"
#include "platform/os/thread_name.h"

namespace platform::http {

namespace detail {

namespace {

// Bytes held for a reader that does not keep up; past this the thread stops reading, and the sender
// waits on the connection.
constexpr std::size_t kMaxQueued = std::size_t{1} << 20;
// The most one read takes.
constexpr DWORD kMaxRead = 64 << 10;

struct StreamState {
  explicit StreamState(std::shared_ptr<Session> owner) : session(std::move(owner)) {}

  // Runs `call` on the request's handle unless the reader has gone; false when it has gone (before or
  // during the call), and then the handle is not touched again.
  template <class Call>
  bool step(Call&& call) {
    {
      std::lock_guard lock(mutex);
      if (gone) return false;
      in_call = true;
    }
    call();
    std::lock_guard lock(mutex);
    in_call = false;
    return !gone;
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex);
    finished = failed = true;
    error = std::move(text);
    cv.notify_all();
  }
  void run();
  // The reader is gone: a call under way is ended by closing the handle it waits on.
  void abandon();

  std::shared_ptr<Session> session;  // outlives the exchange's handles
  Exchange exchange;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool head = false;
  long status = 0;
  std::optional<std::uint64_t> length;
  bool finished = false;
  bool failed = false;
  std::string error;
  bool gone = false;     // the stream was destroyed
  bool in_call = false;  // the thread is in a WinHTTP call on the request's handle
};

void StreamState::run() {
  Status sent;
  if (!step([&] { sent = exchange.send(); })) return;
  if (!sent) return fail(sent.error());
  {
    std::lock_guard lock(mutex);
    head = true;
    status = exchange.status();
    length = exchange.declared_length();
    cv.notify_all();
  }
  for (;;) {
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return gone || queued < kMaxQueued; });
      if (gone) return;
    }
    Result<DWORD> count = err("");
    if (!step([&] { count = exchange.available(); })) return;
    if (!count) return fail(count.error());
    if (*count == 0) {
      std::lock_guard lock(mutex);
      finished = true;
      cv.notify_all();
      return;
    }
    Result<std::string> bytes = err("");
    if (!step([&] { bytes = exchange.read(std::min(*count, kMaxRead)); })) return;
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) continue;
    std::lock_guard lock(mutex);
    queued += bytes->size();
    queue.push_back(std::move(*bytes));
    cv.notify_all();
  }
}

void StreamState::abandon() {
  HINTERNET request = nullptr;
  {
    std::lock_guard lock(mutex);
    gone = true;
    if (in_call) request = exchange.take_request();
    cv.notify_all();
  }
  if (request != nullptr) ::WinHttpCloseHandle(request);
}

class WinHttpStream final : public Stream {
 public:
  explicit WinHttpStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  ~WinHttpStream() override { state_->abandon(); }
  long status() const override;
  std::optional<std::uint64_t> declared_length() const override;
  StreamRead next_chunk(TimeSource& time, TimePoint deadline) override;
  std::string read_rest() override;

 private:
  std::shared_ptr<StreamState> state_;
};

long WinHttpStream::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::optional<std::uint64_t> WinHttpStream::declared_length() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

StreamRead WinHttpStream::next_chunk(TimeSource& time, TimePoint deadline) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  time.wait_until(lock, s.cv, deadline, [&] { return !s.queue.empty() || s.finished; });
  if (!s.queue.empty()) {
    StreamRead read{StreamRead::Kind::kChunk, std::move(s.queue.front())};
    s.queue.pop_front();
    for (const auto& piece : s.queue) read.text += piece;
    s.queue.clear();
    s.queued = 0;
    s.cv.notify_all();  // room again for a thread that stopped reading
    return read;
  }
  if (s.finished)
    return s.failed ? StreamRead{StreamRead::Kind::kFailed, s.error} : StreamRead{StreamRead::Kind::kEnd, {}};
  return {StreamRead::Kind::kTimedOut, {}};
}

std::string WinHttpStream::read_rest() {
  auto& s = *state_;
  std::string body;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.cv.wait(lock, [&] { return !s.queue.empty() || s.finished; });
    for (const auto& piece : s.queue) body += piece;
    s.queue.clear();
    s.queued = 0;
    s.cv.notify_all();
    if (s.finished) break;
  }
  return s.failed ? std::string() : body;
}

}  // namespace

Result<std::unique_ptr<Stream>> WinHttpClient::open(const Request& request, TimeSource& time) {
  auto state = std::make_shared<StreamState>(session_);
  if (auto opened = state->exchange.open(*session_, request); !opened) return std::move(opened).take_error();
  std::thread([state] {
    os::name_this_thread("event-stream");
    state->run();
  }).detach();

  auto& s = *state;
  std::unique_lock lock(s.mutex);
  // Past the request's own time-out the transfer ends itself; the head's bound is the caller's.
  const auto head_deadline = time.now() + request.head_timeout.value_or(std::chrono::hours(24 * 365 * 100));
  time.wait_until(lock, s.cv, head_deadline, [&] { return s.head || s.finished; });
  if (!s.head) {
    std::string error = s.finished ? s.error : head_timed_out(*request.head_timeout);
    lock.unlock();
    s.abandon();
    return err(std::move(error));
  }
  lock.unlock();
  return std::unique_ptr<Stream>(new WinHttpStream(std::move(state)));
}

}  // namespace detail

}  // namespace platform::http
