#pragma once
// The task run time: detached tasks, blocking jobs, an injectable clock, the notify-all signal with
// tickets and the one lock that may be held across waits. Every task is a thread of its own, so a
// long task never starves another and a task that waits simply blocks its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/thread_name.h"
#include "platform/result.h"

namespace platform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// Monotonic time, sleeping and deadlines. Injected so tests can run minutes of waiting in milliseconds.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
  virtual void sleep_until(TimePoint deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }
  // Waits on `cv` (with `lock` held) until `ready()` or the deadline passes on this clock.
  // Answers ready(). Whoever makes ready() true must notify `cv` while holding the mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                          const std::function<bool()>& ready) = 0;
};

class RealTime final : public TimeSource {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

// A notify-all signal. Take a ticket before looking at the state the signal guards; a wait on that
// ticket returns as soon as the signal was raised after the ticket was taken. Nothing is stored
// for waiters that come later.
class Notify {
 public:
  using Ticket = std::uint64_t;
  Ticket ticket() const;
  void notify_all();
  // True when raised after `ticket`; false when the deadline passed first.
  bool wait(Ticket ticket, TimeSource& time, TimePoint deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Ticket generation_ = 0;
};

// A lock with one holder that may be held across waits and released from any thread.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  Guard lock();
  bool try_lock();
  void unlock();
  bool locked() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Renders the exception in flight for a log line.
std::string describe_exception(std::exception_ptr e);

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<TimeSource> time = std::make_shared<RealTime>());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  TimeSource& time() { return *time_; }
  std::shared_ptr<TimeSource> time_source() const { return time_; }
  TimePoint now() const { return time_->now(); }
  void sleep_for(Duration d) { time_->sleep_for(d); }

  // Starts a detached task. An exception escaping it is handed to the panic handler; the task ends.
  void spawn(std::string name, std::function<void()> task);

  // Runs `job` on a thread of its own and waits for it. An exception in the job is an error.
  template <class T>
  Result<T> run_blocking(std::function<T()> job);

  void set_panic_handler(std::function<void(const std::string&)> handler);

  int running_tasks() const { return running_.load(); }
  // Test helper: waits in real time until no task runs.
  bool wait_idle(std::chrono::milliseconds real_timeout = 10000ms) const;

 private:
  void report_panic(const std::string& name, std::exception_ptr e);

  std::shared_ptr<TimeSource> time_;
  std::atomic<int> running_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_cv_;
  std::function<void(const std::string&)> panic_handler_;
};

template <class T>
Result<T> Runtime::run_blocking(std::function<T()> job) {
  std::exception_ptr failure;
  std::optional<T> value;
  std::thread worker([&] {
    os::name_this_thread("blocking-job");
    try {
      value.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) return err("blocking job failed: " + describe_exception(failure));
  return std::move(*value);
}

}  // namespace platform
