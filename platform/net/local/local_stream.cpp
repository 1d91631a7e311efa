// Streamed bodies: each stream runs its exchange on a thread of its own, asleep in the kernel until bytes
// arrive, and hands them over through a bounded queue. A full queue stops the reading: the socket's
// buffers fill and the server is held back, until the reader makes room.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/net/local/local_shared.h"
#include "platform/os/thread_name.h"

namespace platform::http {

namespace local {

namespace {

// Bytes held for a reader that does not keep up; past this the transfer pauses.
constexpr std::size_t kMaxQueued = std::size_t{1} << 20;

struct StreamState {
  StreamState(Target t, Exchange::Message m, std::optional<TimePoint> until, TimePoint start)
      : target(std::move(t)), message(std::move(m)), deadline(until), started(start) {}
  ~StreamState();
  void run();
  void fail(std::string text);
  // Waits until the queue has room; false when the stream is being destroyed or ran out of time.
  bool wait_for_room(Exchange& exchange);

  const Target target;
  const Exchange::Message message;
  const std::optional<TimePoint> deadline;
  const TimePoint started;
  Connection connection;
  std::thread worker;

  std::mutex mutex;
  std::condition_variable arrived;  // bytes, the head or the end: for the reader
  std::condition_variable room;     // room in the queue or the stream's end: for the worker
  std::deque<std::string> queue;
  std::size_t queued = 0;
  std::atomic<bool> has_room{true};  // queued < kMaxQueued and not stopping, readable without the lock
  bool paused = false;               // the worker waits for room
  bool stop = false;
  bool head = false;
  long status = 0;
  std::optional<std::uint64_t> length;
  bool finished = false;
  bool failed = false;
  std::string error;
};

StreamState::~StreamState() {
  {
    std::lock_guard lock(mutex);
    stop = true;
    has_room = false;
  }
  room.notify_all();
  connection.context.stop();  // fails the read under way at once, also while the server is silent
  if (worker.joinable()) worker.join();
}

void StreamState::fail(std::string text) {
  std::lock_guard lock(mutex);
  finished = failed = true;
  error = std::move(text);
  arrived.notify_all();
}

bool StreamState::wait_for_room(Exchange& exchange) {
  // Without the lock while there is room: the reader takes it right after each arrival.
  if (has_room.load(std::memory_order_acquire)) return true;
  std::unique_lock lock(mutex);
  if (queued >= kMaxQueued) {
    paused = true;
    auto ready = [&] { return stop || queued < kMaxQueued; };
    bool in_time = true;
    if (deadline) {
      in_time = room.wait_until(lock, *deadline, ready);
    } else {
      room.wait(lock, ready);
    }
    paused = false;
    if (!in_time) {
      lock.unlock();
      fail(exchange.timed_out());
      return false;
    }
  }
  return !stop;
}

void StreamState::run() {
  Exchange exchange(connection, target, message, deadline, started);
  bool retry = false;
  if (auto sent = exchange.send_and_read_head(retry); !sent) return fail(sent.error());
  {
    std::lock_guard lock(mutex);
    head = true;
    status = exchange.status();
    length = exchange.declared_length();
    arrived.notify_all();
  }
  auto piece = std::make_unique<char[]>(kReadPiece);
  for (;;) {
    if (!wait_for_room(exchange)) return;
    auto got = exchange.read_body(piece.get(), kReadPiece);
    if (!got) return fail(got.error());
    std::string bytes(piece.get(), *got);
    {
      std::lock_guard lock(mutex);
      if (*got == 0) {
        finished = true;
      } else {
        queued += bytes.size();
        queue.push_back(std::move(bytes));
        if (queued >= kMaxQueued) has_room = false;
      }
    }
    // Outside the lock, so the woken reader does not at once wait for it.
    arrived.notify_all();
    if (*got == 0) return;
  }
}

class LocalStream final : public Stream {
 public:
  explicit LocalStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
  long status() const override;
  std::optional<std::uint64_t> declared_length() const override;
  StreamRead next_chunk(TimeSource& time, TimePoint deadline) override;
  std::string read_rest() override;

 private:
  // Takes everything queued, waking a worker that waits for room. Called with the state's lock held.
  std::string take_queued();

  std::unique_ptr<StreamState> state_;
};

long LocalStream::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::optional<std::uint64_t> LocalStream::declared_length() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

std::string LocalStream::take_queued() {
  auto& s = *state_;
  std::string text;
  if (!s.queue.empty()) {
    text = std::move(s.queue.front());
    s.queue.pop_front();
  }
  for (const auto& piece : s.queue) text += piece;
  s.queue.clear();
  s.queued = 0;
  if (!s.stop) s.has_room = true;
  if (s.paused) s.room.notify_all();
  return text;
}

StreamRead LocalStream::next_chunk(TimeSource& time, TimePoint deadline) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  time.wait_until(lock, s.arrived, deadline, [&] { return !s.queue.empty() || s.finished; });
  if (!s.queue.empty()) return {StreamRead::Kind::kChunk, take_queued()};
  if (s.finished)
    return s.failed ? StreamRead{StreamRead::Kind::kFailed, s.error} : StreamRead{StreamRead::Kind::kEnd, {}};
  return {StreamRead::Kind::kTimedOut, {}};
}

std::string LocalStream::read_rest() {
  auto& s = *state_;
  std::string body;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.arrived.wait(lock, [&] { return !s.queue.empty() || s.finished; });
    body += take_queued();
    if (body.size() > kMaxBody) return {};  // not a body anyone reads whole; the caller's drop aborts it
    if (s.finished) break;
  }
  return s.failed ? std::string() : body;
}

}  // namespace

Result<std::unique_ptr<Stream>> LocalClient::open(const Request& request, TimeSource& time) {
  auto target = parse_url(request.url);
  if (!target) return std::move(target).take_error();
  auto message = make_message(request, *target);
  if (!message) return std::move(message).take_error();
  const TimePoint started = std::chrono::steady_clock::now();
  auto state = std::make_unique<StreamState>(std::move(*target), std::move(*message),
                                             deadline_of(request, started), started);
  auto& s = *state;
  s.worker = std::thread([&s] {
    os::name_this_thread("event-stream");
    s.run();
  });

  std::unique_lock lock(s.mutex);
  // Past the request's own time-out the exchange ends itself; the head's bound is the caller's.
  const auto head_deadline = time.now() + request.head_timeout.value_or(std::chrono::hours(24 * 365 * 100));
  time.wait_until(lock, s.arrived, head_deadline, [&] { return s.head || s.finished; });
  if (!s.head) {
    std::string error = s.finished ? s.error : head_timed_out(*request.head_timeout);
    lock.unlock();
    return err(std::move(error));  // the state's end stops the exchange at once
  }
  lock.unlock();
  return std::unique_ptr<Stream>(new LocalStream(std::move(state)));
}

}  // namespace local

}  // namespace platform::http
