// Streamed bodies: each stream runs its transfer on a thread of its own with WinHTTP's blocking calls
// and hands the bytes over through a StreamQueue. The reader never waits for that thread: destroying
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
#include <mutex>
#include <thread>

#include "platform/net/stream_queue.h"
#include "platform/net/winhttp/winhttp_shared.h"
#include "platform/os/thread_name.h"

namespace platform::http {

namespace detail {

namespace {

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
  void run();
  // The reader is gone: a call under way is ended by closing the handle it waits on.
  void abandon();

  std::shared_ptr<Session> session;  // outlives the exchange's handles
  Exchange exchange;
  // Past its bound the thread stops reading, and the sender waits on the connection.
  StreamQueue queue;

  std::mutex mutex;
  bool gone = false;     // the stream was destroyed
  bool in_call = false;  // the thread is in a WinHTTP call on the request's handle
};

void StreamState::run() {
  Status sent;
  if (!step([&] { sent = exchange.send(); })) return;
  if (!sent) return queue.fail(sent.error());
  queue.set_head(exchange.status(), exchange.declared_length());
  for (;;) {
    if (queue.wait_for_room() != StreamQueue::Room::kRoom) return;
    Result<DWORD> count = err("");
    if (!step([&] { count = exchange.available(); })) return;
    if (!count) return queue.fail(count.error());
    if (*count == 0) return queue.end();
    Result<std::string> bytes = err("");
    if (!step([&] { bytes = exchange.read(std::min(*count, kMaxRead)); })) return;
    if (!bytes) return queue.fail(bytes.error());
    queue.push(std::move(*bytes));
  }
}

void StreamState::abandon() {
  HINTERNET request = nullptr;
  {
    std::lock_guard lock(mutex);
    gone = true;
    if (in_call) request = exchange.take_request();
  }
  queue.close();
  if (request != nullptr) ::WinHttpCloseHandle(request);
}

class WinHttpStream final : public QueuedStream {
 public:
  explicit WinHttpStream(std::shared_ptr<StreamState> state)
      : QueuedStream(state->queue), state_(std::move(state)) {}
  ~WinHttpStream() override { state_->abandon(); }

 private:
  std::shared_ptr<StreamState> state_;
};

}  // namespace

Result<std::unique_ptr<Stream>> WinHttpClient::open(const Request& request, TimeSource& time) {
  auto state = std::make_shared<StreamState>(session_);
  if (auto opened = state->exchange.open(*session_, request); !opened) return std::move(opened).take_error();
  std::thread([state] {
    os::name_this_thread("event-stream");
    state->run();
  }).detach();

  // Past the request's own time-out the transfer ends itself; the head's bound is the caller's.
  if (auto head = state->queue.wait_for_head(time, request.head_timeout); !head) {
    state->abandon();
    return std::move(head).take_error();
  }
  return std::unique_ptr<Stream>(new WinHttpStream(std::move(state)));
}

}  // namespace detail

}  // namespace platform::http
