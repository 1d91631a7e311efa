/*
 * A single worker thread, started by the first accepted post, takes jobs from the front of a
 * mutex-guarded deque; close marks the queue closed, empties it and joins the worker, and the
 * destructor does the same.
 */
#include "platform/webview/call_queue.h"

#include "platform/os/thread_name.h"

namespace platform::webview {

CallQueue::~CallQueue() {
  close();
}

bool CallQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
  return true;
}

void CallQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    thread = std::move(thread_);
  }
  cv_.notify_one();
  // Joined outside the lock, which the worker needs in order to see closed_ and return; the
  // swapped-out jobs are destroyed after that.
  if (thread.joinable()) thread.join();
  // What the dropped jobs hold goes outside the lock.
}

void CallQueue::run() {
  os::name_this_thread("page-calls");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace platform::webview
