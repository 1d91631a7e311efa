#pragma once
// A clock for tests: time that moves only when the test says so.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/runtime.h"

namespace platform::fake {

// Time that moves only when told. With auto_advance, a sleep moves the clock to its own deadline at
// once (and is recorded), so loops of sleeps run instantly; waits on conditions still wait for
// advance() or for their condition.
class ManualTime final : public platform::TimeSource {
 public:
  explicit ManualTime(bool auto_advance = false) : auto_advance_(auto_advance) {}

  TimePoint now() const override { return TimePoint{} + std::chrono::nanoseconds(offset_.load()); }
  void sleep_until(TimePoint deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) override;

  void advance(Duration d);
  void set_auto_advance(bool on) { auto_advance_ = on; }
  // Durations of the sleeps made so far (auto-advanced or not), in order.
  std::vector<Duration> sleeps() const;
  // Number of threads currently sleeping or waiting with a deadline on this clock.
  int waiters() const { return waiters_.load(); }
  // Blocks (in real time, at most `real_timeout`) until at least n threads wait on this clock.
  bool wait_for_waiters(int n, std::chrono::milliseconds real_timeout = 5000ms) const;

 private:
  std::atomic<std::int64_t> offset_{1'000'000'000'000};  // start away from zero
  std::atomic<bool> auto_advance_;
  std::atomic<int> waiters_{0};
  mutable std::mutex sleeps_mutex_;
  std::vector<Duration> sleeps_;
};

}  // namespace platform::fake
