#pragma once
// The seam between the program and its web-view module. The executable does not link Qt WebEngine: the
// windows live in libtessel_webview.so next to it, which QtApp loads when the first window is built, so
// the engine and the OpenGL driver it needs cost nothing while only the tray is shown. The module sees the
// program only through WebViewHost (it links nothing of the executable), the program sees the module only
// through WebViews and the one C function that creates it.

#include <functional>
#include <memory>
#include <string>

#include "platform/app.h"

class QWidget;

namespace platform::qt {

// The program's side, implemented by QtApp. Event-loop thread unless said otherwise.
class WebViewHost {
 public:
  virtual App& app() = 0;
  virtual const AppHooks& hooks() const = 0;
  // Runs a program handler; an exception escaping it is fatal (exit code 101).
  virtual void guarded(const char* what, const std::function<void()>& handler) = 0;
  // Any thread: runs `job` on the event-loop thread and waits; "runtime error: ..." once the loop has ended.
  virtual Status on_gui(const std::function<Status()>& job) = 0;
  // Any thread: queues `job` on the event-loop thread without waiting; false when refused.
  virtual bool post_to_gui(std::function<void()> job) = 0;
  // From a window's destructor.
  virtual void window_destroyed(const std::string& label, const QWidget* host) = 0;

 protected:
  ~WebViewHost() = default;
};

struct BuiltWindow {
  std::shared_ptr<Window> window;
  QWidget* host = nullptr;  // the top-level widget; it deletes itself when closed
};

// The module's side; deleted at shut-down after every window.
class WebViews {
 public:
  virtual ~WebViews() = default;
  // Event-loop thread: builds, shows and focuses a window with every setting applied.
  virtual Result<BuiltWindow> build_window(const WindowSettings& settings) = 0;
};

// The module's one exported function. Called once, on the event-loop thread, with the global OpenGL share
// context already set; registers the local URL scheme before any engine object exists.
using CreateWebViews = WebViews* (*)(WebViewHost& host);
inline constexpr char kCreateWebViews[] = "tessel_create_web_views";

}  // namespace platform::qt
