#pragma once
// The event loop of the Win32 desktop layer: the main thread's message loop, and the way other threads
// reach it. A call made on the loop's thread runs directly; from another thread it is queued, the loop is
// woken by a message to a window of its own, and the caller waits for it. Once the loop has been closed,
// queued calls are dropped and their callers get "not run" instead of waiting forever.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform::win32 {

class MessageLoop {
 public:
  MessageLoop();   // on the thread that runs the loop
  ~MessageLoop();  // close()
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop's window exists; else nothing posted ever runs, and `error()` says why.
  bool ok() const { return window_ != nullptr; }
  const std::string& error() const { return error_; }
  bool is_current() const { return ::GetCurrentThreadId() == thread_; }
  // Runs `job` on the loop's thread and waits for it; false when it never ran (the loop was closed).
  bool run(const std::function<void()>& job);
  // Queues `job` without waiting (also from the loop's thread itself); false when refused.
  bool post(std::function<void()> job);
  // Runs `job` on the loop's thread once `delay` has passed, unless the loop is closed first.
  bool post_after(std::chrono::milliseconds delay, std::function<void()> job);

  // On the loop's thread: dispatches messages until quit() and answers its code.
  int exec();
  // Any thread: ends exec() with `code` once the calls queued before it have run; those queued after it
  // are not run by this exec().
  void quit(int code);
  // On the loop's thread once it has ended: refuses new calls, drops queued ones and pending timers.
  void close();

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void drain();

  DWORD thread_;
  HWND window_ = nullptr;  // message-only: it never shows, and hears only what is posted to it
  std::string error_;
  std::mutex mutex_;
  bool closed_ = false;
  bool wake_posted_ = false;
  bool quitting_ = false;  // exec() ends: no more jobs
  std::deque<std::function<void()>> jobs_;
  std::map<UINT_PTR, std::function<void()>> timers_;  // the loop's thread only
  UINT_PTR next_timer_ = 1;
};

}  // namespace platform::win32
