#pragma once
// The program's boxes: one with an OK button is the system's message box, one with buttons of its own a task
// dialog (comctl32 version 6, which the program file's manifest asks for). Both are modal: each runs a
// message loop of its own until it is answered. So a box is never shown
// on the event loop's thread: a blocking one on the thread that waits for it, one that returns at once on
// a thread of its own ("box"). Every box still open when the program ends is closed, as refused.

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::win32 {

struct BoxButton {
  int id;
  std::string label;  // shown as given
};

struct Box {
  enum class Kind { Error, Information };
  Kind kind = Kind::Error;
  std::string title;
  std::string message;             // plain text, shown as given
  std::vector<BoxButton> buttons;  // none: one OK button (IDOK), else at least two
  int default_button = 0;          // 0: the first
};

class Boxes {
 public:
  Boxes() = default;
  ~Boxes();  // close_all()
  Boxes(const Boxes&) = delete;
  Boxes& operator=(const Boxes&) = delete;

  // Shows the box on the calling thread and answers the id of the button chosen; IDCANCEL when it was closed
  // (Escape, its close button, the end of the program) or could not be shown.
  int show(const Box& box);
  // Shows the box on a thread of its own and returns at once; false once closed.
  bool show_detached(Box box);
  // Closes the open boxes as refused, refuses new ones and waits for the boxes' threads.
  void close_all();
  // A box of this one's opened (on the thread showing it): closed at once once all are.
  void opened(HWND window);

 private:
  static HRESULT CALLBACK callback(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR self);

  std::mutex mutex_;
  bool closed_ = false;
  std::set<HWND> open_;
  struct Detached {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Detached> detached_;  // joined once done, when the next one starts, or at the end
};

}  // namespace platform::win32
