#pragma once
// The reader's side of a streamed body, the same whatever library carries it: the head, the bytes that
// arrived and the end, handed from the backend's worker thread to the Stream's reader. The bytes held are
// bounded: past the bound the worker stops reading (and the sender is held back) until the reader makes
// room. The backend keeps only its transfer loop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/http.h"

namespace platform::http {

class StreamQueue {
 public:
  // Bytes held for a reader that does not keep up; past this the worker stops reading.
  static constexpr std::size_t kMaxQueued = std::size_t{1} << 20;
  // The most a body read whole (`read_rest`) may hold; a streamed body has no bound, its reader paces it.
  static constexpr std::size_t kMaxWhole = std::size_t{16} << 20;

  // `wake_worker` is called, outside the lock, when the reader makes room for a worker that `offer`
  // refused (a worker that cannot block, such as one in a library's event loop). A worker blocked in
  // `wait_for_room` is woken by the queue itself.
  explicit StreamQueue(std::function<void()> wake_worker = {});
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  // --- the worker's side ---

  // The final head arrived; a second call changes nothing.
  void set_head(long status, std::optional<std::uint64_t> length);
  bool has_head() const;
  // Adds bytes that arrived (none is nothing). The reader is woken outside the lock, so it does not at
  // once wait for the worker.
  void push(std::string bytes);
  // For a worker that cannot wait: adds the bytes unless the queue is full; when it is, the worker counts
  // as paused until `resume` says it may go on, and `wake_worker` is called once the reader made room.
  bool offer(const char* data, std::size_t size);
  // Whether a worker that `offer` refused may read again; true once, when the queue has room.
  bool resume();
  enum class Room { kRoom, kClosed, kTimedOut };
  // Blocks until the queue has room (at once, without taking the lock, while it has), the reader has
  // gone (`close`), or `deadline` passes on the steady clock.
  Room wait_for_room(std::optional<TimePoint> deadline = std::nullopt);
  // The body is complete / the transfer broke off. The first of them holds; later ones change nothing.
  void end();
  void fail(std::string error);
  // The reader has gone: a worker waiting for room stops waiting, and every later wait ends at once.
  void close();

  // --- the reader's side ---

  // Waits on `time` for the head, for at most `head_timeout` (none: as long as the transfer takes). Fails
  // with the transfer's failure, or `head_timed_out`.
  Status wait_for_head(TimeSource& time, std::optional<Duration> head_timeout);
  long status() const;
  std::optional<std::uint64_t> declared_length() const;
  // Stream::next_chunk: everything queued as one chunk; after the end or a failure every read answers it.
  StreamRead next_chunk(TimeSource& time, TimePoint deadline);
  // Stream::read_rest: empty when the transfer fails or the body passes `kMaxWhole`.
  std::string read_rest();

 private:
  // Takes everything queued and makes room; `wake` says whether `wake_worker` must then be called (after
  // the lock is released).
  std::string take(bool& wake);
  void finish(bool failed, std::string error);

  const std::function<void()> wake_worker_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;  // bytes, the head or the end: for the reader
  std::condition_variable room_;     // room in the queue or the reader's end: for a blocked worker
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  std::atomic<bool> has_room_{true};  // queued_ < kMaxQueued and not closed, read without the lock
  bool paused_ = false;               // the worker waits for room
  bool closed_ = false;
  bool head_ = false;
  long status_ = 0;
  std::optional<std::uint64_t> length_;
  bool finished_ = false;
  bool failed_ = false;
  std::string error_;
};

// A Stream read from a queue; the backend's subclass owns the queue and the transfer that fills it, and
// its end stops the transfer.
class QueuedStream : public Stream {
 public:
  explicit QueuedStream(StreamQueue& queue) : queue_(queue) {}
  long status() const override { return queue_.status(); }
  std::optional<std::uint64_t> declared_length() const override { return queue_.declared_length(); }
  StreamRead next_chunk(TimeSource& time, TimePoint deadline) override {
    return queue_.next_chunk(time, deadline);
  }
  std::string read_rest() override { return queue_.read_rest(); }

 private:
  StreamQueue& queue_;
};

}  // namespace platform::http
