/*
 * Keeps the one daemon process this program started in a mutex-guarded slot that any thread can
 * fill, poll, stop or release. Each member holds the lock only to swap or query the slot. The
 * blocking kill and wait in stop, and the destruction of a replaced or released child, happen
 * after the lock is let go.
 */
#include "src/daemon_child.h"

namespace tessel {

void DaemonChild::hold(std::unique_ptr<platform::ChildProcess> child) {
  std::unique_ptr<platform::ChildProcess> previous;
  {
    std::lock_guard lock(mutex_);
    // previous is destroyed at the end of the function, outside the lock.
    previous = std::exchange(child_, std::move(child));
  }
}

bool DaemonChild::stop() {
  std::unique_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(child_);
  }
  // The slot is already empty before the kill, so concurrent calls stop a child only once.
  if (!child) return false;
  (void)child->kill();  // an already exited process is fine
  (void)child->wait();
  return true;
}

bool DaemonChild::is_running() {
  std::lock_guard lock(mutex_);
  if (!child_) return false;
  auto status = child_->try_wait();
  // A failed status query counts as not running.
  return status.ok() && !status->has_value();
}

ChildPoll DaemonChild::poll() {
  // Declared before the guard, so it is destroyed after the lock is released.
  std::unique_ptr<platform::ChildProcess> released;  // dropped after the lock
  std::lock_guard lock(mutex_);
  if (!child_) return {ChildPoll::Kind::None, {}};
  auto status = child_->try_wait();
  if (!status.ok()) return {ChildPoll::Kind::QueryFailed, {}};
  if (!status->has_value()) return {ChildPoll::Kind::Running, {}};
  released = std::move(child_);
  // The slot is emptied here, so a following poll returns None.
  return {ChildPoll::Kind::Exited, **status};
}

std::optional<std::string> DaemonChild::poll_exit() {
  auto polled = poll();
  if (polled.kind != ChildPoll::Kind::Exited) return std::nullopt;
  return polled.status.describe();
}

bool DaemonChild::holds() const {
  std::lock_guard lock(mutex_);
  return child_ != nullptr;
}

}  // namespace tessel
