#pragma once
// Runs jobs (the pages' calls to the program) one at a time, in the order they were queued, on a thread of
// its own (started with the first job).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::webview {

class CallQueue {
 public:
  CallQueue() = default;
  ~CallQueue();  // close()
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues `job`; false once closed.
  bool post(std::function<void()> job);
  // Drops the jobs not yet started, waits for the one running and ends the thread. Later posts are refused.
  void close();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace platform::webview
