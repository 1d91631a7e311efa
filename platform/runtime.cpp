/*
 * Implements the notify signal, the one-holder lock and the task runtime. Notify counts raises in
 * a generation number, and a waiter compares it with the ticket it took. AsyncLock is a flag
 * guarded by a mutex and condition variable, so it has no owning thread. Runtime::spawn counts
 * each task in running_ and lowers the count under mutex_ when the task ends, which is what
 * wait_idle watches; exceptions go to report_panic.
 */
#include "platform/runtime.h"

#include <cstdio>
#include <typeinfo>

#include "platform/os/thread_name.h"

namespace platform {

Notify::Ticket Notify::ticket() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mutex_);
    // Raised under the lock, so a waiter checking its predicate sees either the old or the new
    // generation, never a torn one.
    ++generation_;
  }
  cv_.notify_all();
}

bool Notify::wait(Ticket ticket, TimeSource& time, TimePoint deadline) {
  std::unique_lock lock(mutex_);
  // A raise between ticket() and wait() is not lost: with ticket 3 and a raise to 4 already done,
  // the predicate holds at once and the wait answers true.
  return time.wait_until(lock, cv_, deadline, [&] { return generation_ != ticket; });
}

AsyncLock::Guard AsyncLock::lock() {
  std::unique_lock lock(mutex_);
  // Only the flag marks the holder, so unlock() may come from any thread.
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
  // Only one waiter can take the lock, so waking one is enough.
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
    // Copied out and called outside the lock, so the handler may itself call set_panic_handler.
    handler = panic_handler_;
  }
  if (handler) {
    handler(description);
  } else {
    std::fprintf(stderr, "%s\n", description.c_str());
  }
}

void Runtime::spawn(std::string name, std::function<void()> task) {
  // Counted before the thread starts, so wait_idle cannot read zero while a spawned task has yet
  // to run.
  ++running_;
  std::thread([this, name = std::move(name), task = std::move(task)]() mutable {
    os::name_this_thread(name);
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
  // Uses the real clock even when time_ is a test clock.
  return idle_cv_.wait_for(lock, real_timeout, [&] { return running_.load() == 0; });
}

}  // namespace platform
