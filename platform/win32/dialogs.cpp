#include "platform/win32/dialogs.h"

#include <commctrl.h>

#include <cstdio>
#include <future>

#include "platform/os/thread_name.h"
#include "platform/os/windows/system_windows.h"
#include "platform/win32/tray.h"
#include "platform/win32/win32_app.h"

namespace platform::win32 {

namespace {

// The boxes a thread is showing report to their Boxes as they open (see opened_on_this_thread).
thread_local Boxes* showing = nullptr;

LRESULT CALLBACK watch_activation(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE && showing) showing->opened(reinterpret_cast<HWND>(wparam));
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

// Static controls of `window` draw "&" as it is, instead of underlining the next letter.
void no_access_keys(HWND window) {
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM) -> BOOL {
        wchar_t type[16];
        if (::GetClassNameW(child, type, 16) && ::lstrcmpiW(type, L"Static") == 0) {
          ::SetWindowLongPtrW(child, GWL_STYLE, ::GetWindowLongPtrW(child, GWL_STYLE) | SS_NOPREFIX);
          ::InvalidateRect(child, nullptr, TRUE);
        }
        return TRUE;
      },
      0);
}

}  // namespace

Boxes::~Boxes() {
  close_all();
}

void Boxes::opened(HWND window) {
  bool closed;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (!closed && !open_.insert(window).second) return;  // activated again
  }
  if (closed) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  } else {
    // Shown from the tray, the box comes to the front (the system allows it after the user's click).
    ::SetForegroundWindow(window);
  }
}

HRESULT CALLBACK Boxes::callback(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR self) {
  auto& boxes = *reinterpret_cast<Boxes*>(self);
  if (notification == TDN_CREATED) {
    // A task dialog that draws its texts in static controls (wine's does) would read "&" as an access key.
    no_access_keys(window);
    boxes.opened(window);
  } else if (notification == TDN_DESTROYED) {
    std::lock_guard lock(boxes.mutex_);
    boxes.open_.erase(window);
  }
  return S_OK;
}

int Boxes::show(const Box& box) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return IDCANCEL;
  }
  std::wstring title = windows::widen(box.title);
  std::wstring message = windows::widen(box.message);
  if (box.buttons.empty()) {
    // One OK button: the system's message box, which shows its text as given and sizes itself to it.
    showing = this;
    HHOOK hook = ::SetWindowsHookExW(WH_CBT, &watch_activation, nullptr, ::GetCurrentThreadId());
    UINT icon = box.kind == Box::Kind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
    int chosen = ::MessageBoxW(nullptr, message.c_str(), title.c_str(), MB_OK | icon | MB_SETFOREGROUND);
    if (hook) ::UnhookWindowsHookEx(hook);
    showing = nullptr;
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) it = ::IsWindow(*it) ? std::next(it) : open_.erase(it);
    return chosen ? chosen : IDCANCEL;
  }

  // Buttons of their own: a task dialog.
  std::vector<std::wstring> labels;
  std::vector<TASKDIALOG_BUTTON> buttons;
  for (const BoxButton& button : box.buttons) labels.push_back(menu_label(button.label));
  for (std::size_t i = 0; i < box.buttons.size(); ++i)
    buttons.push_back({box.buttons[i].id, labels[i].c_str()});
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  // Escape and the close button answer IDCANCEL, which counts as refusing.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = box.kind == Box::Kind::Error ? TD_ERROR_ICON : TD_INFORMATION_ICON;
  config.pszContent = message.c_str();
  config.cButtons = static_cast<UINT>(buttons.size());
  config.pButtons = buttons.data();
  config.nDefaultButton = box.default_button;
  config.pfCallback = &Boxes::callback;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(this);
  int chosen = IDCANCEL;
  HRESULT shown = ::TaskDialogIndirect(&config, &chosen, nullptr, nullptr);
  if (FAILED(shown)) {
    std::fprintf(stderr, "couldn't show the box \"%s\" (0x%08lX)\n", box.title.c_str(),
                 static_cast<unsigned long>(shown));
    return IDCANCEL;
  }
  return chosen;
}

bool Boxes::show_detached(Box box) {
  std::vector<Detached> finished;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    for (auto it = detached_.begin(); it != detached_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = detached_.erase(it);
      } else {
        ++it;
      }
    }
    detached_.push_back({std::thread([this, done, box = std::move(box)] {
                           os::name_this_thread("box");
                           show(box);
                           *done = true;
                         }),
                         done});
  }
  for (auto& old : finished) old.thread.join();
  return true;
}

void Boxes::close_all() {
  std::vector<Detached> detached;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (HWND window : open_) ::PostMessageW(window, WM_CLOSE, 0, 0);
    detached.swap(detached_);
  }
  for (auto& box : detached) box.thread.join();
}

// --- the application's boxes

namespace {
constexpr int kAccept = 100;
constexpr int kRefuse = 101;
}  // namespace

void Win32App::show_error_box(const std::string& title, const std::string& message) {
  boxes_.show_detached(Box{Box::Kind::Error, title, message, {}, 0});
}

void Win32App::show_error_box_blocking(const std::string& title, const std::string& message) {
  if (loop_->is_current()) {
    // Waiting here would stop the loop the tray needs.
    std::fprintf(stderr, "show_error_box_blocking called on the event-loop thread; not waiting\n");
    show_error_box(title, message);
    return;
  }
  boxes_.show(Box{Box::Kind::Error, title, message, {}, 0});
}

// The refusing button is the default: a stray Enter keeps what runs running.
bool Win32App::ask(const std::string& title, const std::string& message, const std::string& accept_label,
                   const std::string& refuse_label) {
  if (loop_->is_current()) {
    std::fprintf(stderr, "ask called on the event-loop thread; counted as refused\n");
    return false;
  }
  Box box{
      Box::Kind::Information, title, message, {{kAccept, accept_label}, {kRefuse, refuse_label}}, kRefuse};
  return boxes_.show(box) == kAccept;
}

}  // namespace platform::win32
