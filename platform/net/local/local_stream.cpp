// Streamed bodies: each stream runs its exchange on a thread of its own, asleep in the kernel until bytes
// arrive, and hands them over through a StreamQueue. A full queue stops the reading: the socket's buffers
// fill and the server is held back, until the reader makes room.

#include <thread>

#include "platform/net/local/local_shared.h"
#include "platform/net/stream_queue.h"
#include "platform/os/thread_name.h"

namespace platform::http {

namespace local {

namespace {

struct StreamState {
  StreamState(Target t, Exchange::Message m, std::optional<TimePoint> until, TimePoint start)
      : target(std::move(t)), message(std::move(m)), deadline(until), started(start) {}
  ~StreamState();
  void run();

  const Target target;
  const Exchange::Message message;
  const std::optional<TimePoint> deadline;
  const TimePoint started;
  Connection connection;
  StreamQueue queue;  // a worker waiting for room is woken by the queue itself
  std::thread worker;
};

StreamState::~StreamState() {
  queue.close();
  connection.context.stop();  // fails the read under way at once, also while the server is silent
  if (worker.joinable()) worker.join();
}

void StreamState::run() {
  Exchange exchange(connection, target, message, deadline, started);
  bool retry = false;
  if (auto sent = exchange.send_and_read_head(retry); !sent) return queue.fail(sent.error());
  queue.set_head(exchange.status(), exchange.declared_length());
  auto piece = std::make_unique<char[]>(kReadPiece);
  for (;;) {
    switch (queue.wait_for_room(deadline)) {
      case StreamQueue::Room::kRoom:
        break;
      case StreamQueue::Room::kClosed:
        return;
      case StreamQueue::Room::kTimedOut:
        return queue.fail(exchange.timed_out());
    }
    auto got = exchange.read_body(piece.get(), kReadPiece);
    if (!got) return queue.fail(got.error());
    if (*got == 0) return queue.end();
    queue.push(std::string(piece.get(), *got));
  }
}

class LocalStream final : public QueuedStream {
 public:
  explicit LocalStream(std::unique_ptr<StreamState> state)
      : QueuedStream(state->queue), state_(std::move(state)) {}

 private:
  std::unique_ptr<StreamState> state_;
};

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
  // Past the request's own time-out the exchange ends itself; the head's bound is the caller's.
  if (auto head = s.queue.wait_for_head(time, request.head_timeout); !head)
    return std::move(head).take_error();  // the state's end stops the exchange at once
  return std::unique_ptr<Stream>(new LocalStream(std::move(state)));
}

}  // namespace local

}  // namespace platform::http
