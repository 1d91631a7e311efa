#include "platform/runtime.h"

#include <cstdio>
#include <typeinfo>

namespace platform {

namespace {
// How often a wait on the manual clock looks at the clock again, in real time.
constexpr auto kManualPoll = std::chrono::microseconds(500);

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

Notify::Ticket Notify::ticket() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

bool Notify::wait(Ticket ticket, TimeSource& time, TimePoint deadline) {
  std::unique_lock lock(mutex_);
  return time.wait_until(lock, cv_, deadline, [&] { return generation_ != ticket; });
}

AsyncLock::Guard AsyncLock::lock() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
  return Guard(*this);
}

bool AsyncLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void AsyncLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_one();
}

bool AsyncLock::locked() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Runtime::Runtime(std::shared_ptr<TimeSource> time) : time_(std::move(time)) {}

void Runtime::set_panic_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  panic_handler_ = std::move(handler);
}

void Runtime::report_panic(const std::string& name, std::exception_ptr e) {
  std::string description = "task '" + name + "' panicked: " + describe_exception(e);
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = panic_handler_;
  }
  if (handler) {
    handler(description);
  } else {
    std::fprintf(stderr, "%s\n", description.c_str());
  }
}

void Runtime::spawn(std::string name, std::function<void()> task) {
  ++running_;
  std::thread([this, name = std::move(name), task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      report_panic(name, std::current_exception());
    }
    task = nullptr;  // drop captures before the task counts as finished
    // Notified under the lock: once the count reads zero the runtime may be destroyed at once.
    std::lock_guard lock(mutex_);
    --running_;
    idle_cv_.notify_all();
  }).detach();
}

bool Runtime::wait_idle(std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, real_timeout, [&] { return running_.load() == 0; });
}

}  // namespace platform
