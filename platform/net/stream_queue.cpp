/*
 * Hands a streamed body from a worker thread to a reader, with all state under one mutex. The
 * worker sets the head, adds bytes with push or offer, and ends with end or fail. The reader waits
 * for the head and then drains every queued piece at once. Queued bytes are capped at kMaxQueued.
 * has_room_ mirrors that cap so a blocking worker can skip the lock, and paused_ marks a held-back
 * worker that take releases through room_ or wake_worker_. close lets the reader's departure end
 * any wait for room.
 */
#include "platform/net/stream_queue.h"

#include <chrono>
#include <utility>

namespace platform::http {

StreamQueue::StreamQueue(std::function<void()> wake_worker) : wake_worker_(std::move(wake_worker)) {}

void StreamQueue::set_head(long status, std::optional<std::uint64_t> length) {
  std::lock_guard lock(mutex_);
  if (head_) return;
  head_ = true;
  status_ = status;
  length_ = length;
  arrived_.notify_all();
}

bool StreamQueue::has_head() const {
  std::lock_guard lock(mutex_);
  return head_;
}

void StreamQueue::push(std::string bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    queued_ += bytes.size();
    queue_.push_back(std::move(bytes));
    // The flag drops once the total reaches the bound, which is 1048576 bytes. The next
    // wait_for_room then takes the lock and blocks. push itself never refuses bytes, so the total
    // can pass the bound.
    if (queued_ >= kMaxQueued) has_room_.store(false, std::memory_order_release);
  }
  arrived_.notify_all();
}

bool StreamQueue::offer(const char* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    // A refused offer keeps no bytes and marks the worker paused, so the next take reports that
    // wake_worker_ must run.
    if (queued_ >= kMaxQueued) {
      paused_ = true;
      return false;
    }
    // An empty offer still reports a full queue as refused, because the room check comes first.
    if (size == 0) return true;
    queued_ += size;
    queue_.emplace_back(data, size);
    if (queued_ >= kMaxQueued) has_room_.store(false, std::memory_order_release);
  }
  arrived_.notify_all();
  return true;
}

bool StreamQueue::resume() {
  std::lock_guard lock(mutex_);
  // This is false if no offer was refused, or if the reader has not yet drained below the bound. A
  // true answer clears paused_, so a second call answers false.
  if (!paused_ || queued_ >= kMaxQueued) return false;
  paused_ = false;
  return true;
}

StreamQueue::Room StreamQueue::wait_for_room(std::optional<TimePoint> deadline) {
  // Without the lock while there is room: the reader takes the bytes right after each arrival.
  if (has_room_.load(std::memory_order_acquire)) return Room::kRoom;
  std::unique_lock lock(mutex_);
  // A closed queue answers kClosed before room is even looked at.
  if (closed_) return Room::kClosed;
  if (queued_ < kMaxQueued) return Room::kRoom;
  paused_ = true;
  auto ready = [&] { return closed_ || queued_ < kMaxQueued; };
  // Without a deadline the wait has no time-out and counts as in time.
  const bool in_time = deadline ? room_.wait_until(lock, *deadline, ready) : (room_.wait(lock, ready), true);
  // paused_ is cleared whether the worker woke for room, for close, or on the deadline.
  paused_ = false;
  // close wins even when room came or the deadline passed together with it.
  if (closed_) return Room::kClosed;
  return in_time ? Room::kRoom : Room::kTimedOut;
}

void StreamQueue::finish(bool failed, std::string error) {
  {
    std::lock_guard lock(mutex_);
    // Only the first of end or fail is kept, along with its error text.
    if (finished_) return;
    finished_ = true;
    failed_ = failed;
    error_ = std::move(error);
  }
  arrived_.notify_all();
}

void StreamQueue::end() {
  finish(false, {});
}

void StreamQueue::fail(std::string error) {
  finish(true, std::move(error));
}

void StreamQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Dropping the flag makes wait_for_room take the lock and see closed_, instead of returning
    // kRoom unlocked.
    has_room_.store(false, std::memory_order_release);
  }
  room_.notify_all();
}

Status StreamQueue::wait_for_head(TimeSource& time, std::optional<Duration> head_timeout) {
  std::unique_lock lock(mutex_);
  // Past the request's own time-out the transfer ends itself; the head's bound is the caller's.
  const auto deadline = time.now() + head_timeout.value_or(std::chrono::hours(24 * 365 * 100));
  time.wait_until(lock, arrived_, deadline, [&] { return head_ || finished_; });
  if (head_) return {};
  if (finished_) return err(error_);
  return err(head_timed_out(*head_timeout));
}

long StreamQueue::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<std::uint64_t> StreamQueue::declared_length() const {
  std::lock_guard lock(mutex_);
  return length_;
}

// This runs with mutex_ held. The front piece is moved rather than copied, then the rest are
// appended, so pieces "ab" and "cd" give "abcd". queued_ goes back to zero.
std::string StreamQueue::take(bool& wake) {
  std::string text;
  if (!queue_.empty()) {
    text = std::move(queue_.front());
    queue_.pop_front();
  }
  for (const auto& piece : queue_) text += piece;
  queue_.clear();
  queued_ = 0;
  // After close the flag stays down, so a worker keeps seeing the reader's end.
  if (!closed_) has_room_.store(true, std::memory_order_release);
  wake = false;
  if (paused_) {
    room_.notify_all();
    // A paused worker without a callback is one blocked in wait_for_room, and room_ alone reaches
    // it.
    wake = static_cast<bool>(wake_worker_);
  }
  return text;
}

StreamRead StreamQueue::next_chunk(TimeSource& time, TimePoint deadline) {
  std::unique_lock lock(mutex_);
  time.wait_until(lock, arrived_, deadline, [&] { return !queue_.empty() || finished_; });
  if (!queue_.empty()) {
    bool wake = false;
    StreamRead read{StreamRead::Kind::kChunk, take(wake)};
    // The lock is released before the callback, so a worker that calls offer or resume from it can
    // take mutex_.
    lock.unlock();
    if (wake) wake_worker_();
    return read;
  }
  // Queued bytes are delivered before the end or failure is reported, so no bytes that arrived
  // before the end are lost.
  if (finished_)
    return failed_ ? StreamRead{StreamRead::Kind::kFailed, error_} : StreamRead{StreamRead::Kind::kEnd, {}};
  return {StreamRead::Kind::kTimedOut, {}};
}

std::string StreamQueue::read_rest() {
  std::string body;
  std::unique_lock lock(mutex_);
  for (;;) {
    arrived_.wait(lock, [&] { return !queue_.empty() || finished_; });
    bool wake = false;
    body += take(wake);
    // The body may reach 16 MiB. Past that an empty string is returned at once, even if the
    // transfer is still running.
    if (body.size() > kMaxWhole) return {};  // not a body anyone reads whole; the caller's drop aborts it
    if (finished_) break;
    // The worker is woken outside the lock, and the lock is retaken before waiting again.
    if (wake) {
      lock.unlock();
      wake_worker_();
      lock.lock();
    }
  }
  // A failed transfer gives an empty body, even when bytes arrived before the failure.
  return failed_ ? std::string() : body;
}

}  // namespace platform::http
