/*
 * Implements the manual test clock. now() reads an atomic nanosecond offset that only advance() or
 * an auto-advanced sleep moves. Each sleep records its length as deadline minus now at entry.
 * Without auto_advance, sleeps and deadline waits poll every kManualPoll of real time and count
 * themselves in waiters_. A test can therefore call wait_for_waiters before advance() to know a
 * thread is parked on the clock.
 */
#include "platform/fake/manual_time.h"

#include <thread>

namespace platform::fake {

namespace {
// How often a wait on the manual clock looks at the clock again, in real time.
constexpr auto kManualPoll = std::chrono::microseconds(500);

// Keeps a thread counted in waiters_ for exactly the scope's lifetime, so the count drops however
// the wait returns.
struct WaiterCount {
  explicit WaiterCount(std::atomic<int>& n) : n_(n) { ++n_; }
  ~WaiterCount() { --n_; }
  std::atomic<int>& n_;
};
}  // namespace

void ManualTime::sleep_until(TimePoint deadline) {
  {
    std::lock_guard lock(sleeps_mutex_);
    sleeps_.push_back(deadline - now());
  }
  if (auto_advance_) {
    auto target = deadline.time_since_epoch().count();
    auto current = offset_.load();
    // Moves the offset only forward: if another thread has already passed the deadline, current >=
    // target ends the loop, so this sleep never winds the clock back.
    while (current < target && !offset_.compare_exchange_weak(current, target)) {
    }
    return;
  }
  WaiterCount count(waiters_);
  while (now() < deadline) std::this_thread::sleep_for(kManualPoll);
}

bool ManualTime::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& ready) {
  WaiterCount count(waiters_);
  while (!ready()) {
    if (now() >= deadline) return false;
    // The bounded wait wakes at once on a notify. advance() notifies nothing, so a moved clock is
    // noticed within one poll.
    cv.wait_for(lock, kManualPoll);
  }
  return true;
}

void ManualTime::advance(Duration d) {
  offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::vector<Duration> ManualTime::sleeps() const {
  std::lock_guard lock(sleeps_mutex_);
  return sleeps_;
}

bool ManualTime::wait_for_waiters(int n, std::chrono::milliseconds real_timeout) const {
  auto until = std::chrono::steady_clock::now() + real_timeout;
  while (waiters_.load() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kManualPoll);
  }
  return true;
}

}  // namespace platform::fake
