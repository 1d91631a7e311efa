#include "platform/win32/message_loop.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "platform/os/windows/system_windows.h"

namespace platform::win32 {

namespace {

constexpr wchar_t kClassName[] = L"TesselMessageLoop";
constexpr UINT kWake = WM_APP + 1;

}  // namespace

MessageLoop::MessageLoop() : thread_(::GetCurrentThreadId()) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &MessageLoop::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = kClassName;
    ::RegisterClassExW(&type);
  });
  window_ = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
  if (!window_) {
    error_ = "couldn't create the event loop's window: " + windows::last_error_text();
    return;
  }
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

MessageLoop::~MessageLoop() {
  close();
}

bool MessageLoop::run(const std::function<void()>& job) {
  if (is_current()) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    job();
    return true;
  }
  // A queued job that is dropped unrun destroys its promise, which wakes the caller.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool queued = post([&job, done] {
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  done.reset();
  if (!queued) return false;
  try {
    finished.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

bool MessageLoop::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (!wake_posted_) wake_posted_ = ::PostMessageW(window_, kWake, 0, 0);
  return true;
}

bool MessageLoop::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto ms = static_cast<UINT>(
      std::clamp<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
  return post([this, ms, job = std::move(job)]() mutable {
    UINT_PTR id = next_timer_++;
    if (::SetTimer(window_, id, ms, nullptr)) timers_.emplace(id, std::move(job));
  });
}

// One job per wake message, the next wake posted before the job runs: a job that runs a modal loop of its own
// (a popup menu) lets the jobs queued after it run meanwhile, in their order, instead of holding them up.
void MessageLoop::drain() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    wake_posted_ = false;
    if (jobs_.empty() || quitting_) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    if (!jobs_.empty()) wake_posted_ = ::PostMessageW(window_, kWake, 0, 0);
  }
  job();
}

LRESULT CALLBACK MessageLoop::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* loop = reinterpret_cast<MessageLoop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop && message == kWake) {
    loop->drain();
    return 0;
  }
  if (loop && message == WM_TIMER) {
    ::KillTimer(window, wparam);
    auto found = loop->timers_.find(wparam);
    if (found == loop->timers_.end()) return 0;
    auto job = std::move(found->second);
    loop->timers_.erase(found);
    job();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

int MessageLoop::exec() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = false;
    if (!jobs_.empty() && !wake_posted_) wake_posted_ = ::PostMessageW(window_, kWake, 0, 0);
  }
  MSG message;
  BOOL got;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return got == 0 ? static_cast<int>(message.wParam) : -1;
}

void MessageLoop::quit(int code) {
  // WM_QUIT comes only once no other message waits: until then the jobs behind this one are held back.
  // It also ends a modal loop (a menu) it reaches first, which hands it on.
  post([this, code] {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    ::PostQuitMessage(code);
  });
}

void MessageLoop::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(jobs_);
  }
  for (auto& [id, job] : timers_) ::KillTimer(window_, id);
  timers_.clear();
  if (window_) ::DestroyWindow(window_);
  window_ = nullptr;
  // The dropped jobs' promises go here, outside the lock, and wake their callers.
}

}  // namespace platform::win32
