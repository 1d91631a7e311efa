/*
 * Creates and drives the web-view process's top-level windows, each holding a system web view,
 * keyed by label in a map owned by WindowsWebViews. build_window checks the setup, creates the
 * window with its HostWindow as creation data, then adds icons, dark mode, the web view and the
 * page; a failure after creation destroys the window again without telling the host. run performs
 * one operation on a window found by label. The shared window procedure reaches the HostWindow
 * through the window's user data and hands it back to its owner on WM_NCDESTROY, which deletes it
 * and reports the loss unless closing_ is set.
 */
#include "platform/webview/windows/process/web_views_windows.h"

#include <dwmapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/os/window_icon.h"
#include "platform/os/windows/system_windows.h"
#include "platform/win32/monitor.h"

namespace platform::webview {

namespace {

// How far into a resizable window its edges take the pointer to resize it, in logical pixels: the window
// has no frame of its own to grab.
constexpr double kResizeBorder = 6;

// One window's record. It is heap-allocated, so its address stays fixed while the map changes;
// that address is passed as creation data and kept in the window's user data. The minimum sizes
// are logical and are scaled at each use.
struct HostWindow {
  std::string label;
  HWND window = nullptr;
  std::unique_ptr<SystemWebView> view;
  double min_width = 0, min_height = 0;  // logical
  COLORREF background = RGB(0, 0, 0);
  class WindowsWebViews* owner = nullptr;
};

// A monitor that can't be found, or that reports a scale of zero or less, counts as scale 1.
double scale_of(HWND window) {
  auto monitor = win32::monitor_of_window(window);
  return monitor && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
}

// Rounds to nearest: 6 logical pixels at scale 1.25 is 7.5, which lround makes 8.
int physical(double logical, double scale) {
  return static_cast<int>(std::lround(logical * scale));
}

// The monitor's whole area and its work area (what the taskbar leaves free), in screen pixels; the primary
// screen when the system no longer knows the monitor.
MONITORINFO areas_of(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(monitor, &info)) {
    info.rcMonitor = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    info.rcWork = info.rcMonitor;
  }
  return info;
}

// The window's top-left corner that centres a `width` × `height` window in `area`, never left of or above it.
POINT centred(const RECT& area, int width, int height) {
  // Example: a work area 1920 wide and a 2000-wide window gives (1920 - 2000) / 2 = -40, which is
  // clamped to 0, so x = area.left.
  LONG x = area.left + std::max<LONG>(0, (area.right - area.left - width) / 2);
  LONG y = area.top + std::max<LONG>(0, (area.bottom - area.top - height) / 2);
  return POINT{x, y};
}

// Flips one style bit. SWP_FRAMECHANGED makes the system recompute the non-client area, so the
// change shows without moving or resizing the window.
void set_style(HWND window, LONG_PTR bit, bool on) {
  LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
  style = on ? (style | bit) : (style & ~bit);
  ::SetWindowLongPtrW(window, GWL_STYLE, style);
  ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// LR_SHARED leaves the icon owned by the system, so it is never destroyed here. A null result just
// leaves the window without that icon.
HICON program_icon(int metric_x, int metric_y) {
  return static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(os::kProgramIconResource), IMAGE_ICON,
                   ::GetSystemMetrics(metric_x), ::GetSystemMetrics(metric_y), LR_DEFAULTCOLOR | LR_SHARED));
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The static's initializer runs once per process, so registration is tried once and its outcome is
// reused by every later call. A class that already exists counts as success.
bool register_class() {
  static const bool registered = [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    type.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&type) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

class WindowsWebViews final : public WebViews {
 public:
  WindowsWebViews(WebViewHost& host, MakeSystemWebView make_view)
      : host_(host), make_view_(std::move(make_view)) {}
  // closing_ is set first so windows destroyed here are not reported to the host. Each
  // DestroyWindow ends in destroyed(), which erases the map entry, so the loop drains the map.
  ~WindowsWebViews() override {
    closing_ = true;
    while (!windows_.empty()) ::DestroyWindow(windows_.begin()->second->window);
  }

  // The system web view can't be made before its window: this process being up is all that is ready ahead.
  Status prepare(Theme) override { return {}; }

  // The duplicate label and the sizes are checked before any window exists, so those failures
  // leave nothing to undo.
  Status build_window(const protocol::WindowSetup& setup) override {
    if (windows_.count(setup.label))
      return err("runtime error: a window with label `" + setup.label + "` already exists");
    if (auto checked = protocol::check_size(setup.width, setup.height); !checked)
      return std::move(checked).take_error();
    if (auto checked = protocol::check_size(setup.min_width, setup.min_height); !checked)
      return std::move(checked).take_error();
    auto failed = [&](const std::string& why) {
      return err("couldn't build the window \"" + setup.label + "\": " + why);
    };
    if (!register_class()) return failed(windows::last_error_text());

    auto host_window = std::make_unique<HostWindow>();
    HostWindow* w = host_window.get();
    w->label = setup.label;
    w->min_width = setup.min_width;
    w->min_height = setup.min_height;
    w->background = RGB(setup.background.r, setup.background.g, setup.background.b);
    w->owner = this;
    // WS_POPUP gives no caption of its own. Caption and frame come only with decorations;
    // otherwise the procedure turns the thick frame into invisible grab edges.
    DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_MINIMIZEBOX | WS_SYSMENU;
    if (setup.decorations) style |= WS_CAPTION;
    if (setup.resizable) style |= WS_THICKFRAME;
    if (setup.maximizable) style |= WS_MAXIMIZEBOX;

    // On the primary monitor, at its scale; placed once the size is known.
    HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    auto data = win32::monitor_of(monitor);
    double scale = data && data->scale_factor > 0 ? data->scale_factor : 1.0;
    // Example: width 800 with a minimum of 1000 at scale 1.5 gives a 1500-pixel client width. When
    // decorated, AdjustWindowRectEx then widens it by the frame.
    RECT outer{0, 0, physical(std::max(setup.width, setup.min_width), scale),
               physical(std::max(setup.height, setup.min_height), scale)};
    if (setup.decorations) ::AdjustWindowRectEx(&outer, style, FALSE, 0);
    // Never larger than the monitor, which is as large as the system lets a window grow.
    MONITORINFO areas = areas_of(monitor);
    const RECT& whole = areas.rcMonitor;
    // The clamp applies to the outer size, so a decorated window's client area can end up smaller
    // than asked.
    int width = std::min<int>(outer.right - outer.left, whole.right - whole.left);
    int height = std::min<int>(outer.bottom - outer.top, whole.bottom - whole.top);
    const RECT& area = areas.rcWork;
    POINT at = setup.center ? centred(area, width, height) : POINT{area.left, area.top};

    // Stored before creation because WM_NCCREATE already ties `w` to the window. If creation fails
    // after that, WM_NCDESTROY reaches destroyed(), which erases this entry and deletes `w`.
    windows_[setup.label] = std::move(host_window);
    closing_ = true;  // a window whose creation fails is not reported as destroyed
    HWND window = ::CreateWindowExW(0, kWindowClass, windows::widen(setup.title).c_str(), style, at.x, at.y,
                                    width, height, nullptr, nullptr, ::GetModuleHandleW(nullptr), w);
    closing_ = false;
    if (!window) {
      std::string why = windows::last_error_text();
      // The entry may already be gone if creation reached WM_NCDESTROY; erasing a missing key does
      // nothing.
      windows_.erase(setup.label);
      return failed(why);
    }
    if (HICON big = program_icon(SM_CXICON, SM_CYICON))
      ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (HICON small = program_icon(SM_CXSMICON, SM_CYSMICON))
      ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (setup.theme == Theme::Dark) {
      BOOL dark = TRUE;  // the system draws its parts of the window dark (from Windows 10 20H1 on)
      ::DwmSetWindowAttribute(window, 20 /* DWMWA_USE_IMMERSIVE_DARK_MODE */, &dark, sizeof dark);
    }

    // The view needs the HWND, so it is made only now. Until w->view is set, WM_SIZE skips it.
    auto view = make_view_(window, setup, host_);
    if (!view) {
      closing_ = true;  // never reported as destroyed: it was never built
      ::DestroyWindow(window);
      closing_ = false;
      return failed(view.error());
    }
    w->view = std::move(*view);
    RECT client{};
    ::GetClientRect(window, &client);
    // The WM_SIZE sent during creation came before the view existed, so the view is sized here. A
    // client rectangle starts at 0, so right and bottom are the width and height.
    w->view->resize(client.right, client.bottom);
    if (auto loaded = w->view->load_url(setup.url); !loaded) {
      closing_ = true;
      ::DestroyWindow(window);
      closing_ = false;
      return loaded;
    }
    ::ShowWindow(window, SW_SHOW);
    ::SetForegroundWindow(window);
    ::SetFocus(window);
    return {};
  }

  Result<nlohmann::json> run(const protocol::WindowOp& op) override {
    // A window destroyed since, by the user or by Close, is no longer in the map, so the operation
    // gives an error instead of touching a freed record.
    auto found = windows_.find(op.label);
    if (found == windows_.end()) return err("runtime error: the window no longer exists");
    HostWindow& w = *found->second;
    HWND window = w.window;
    using protocol::Op;
    switch (op.op) {
      case Op::LoadUrl:
        if (auto loaded = w.view->load_url(op.url); !loaded) return std::move(loaded).take_error();
        return nullptr;
      case Op::Url:
        return w.view->url();
      case Op::IsMaximized:
        return static_cast<bool>(::IsZoomed(window));
      case Op::IsMaximizable:
        return (::GetWindowLongPtrW(window, GWL_STYLE) & WS_MAXIMIZEBOX) != 0;
      case Op::CurrentMonitor:
        return protocol::monitor_json(win32::monitor_of_window(window));
      case Op::Maximize:
        ::ShowWindow(window, SW_MAXIMIZE);
        return nullptr;
      // SW_RESTORE is sent only in the matching state, so unmaximizing does nothing to a window
      // that isn't maximized, such as a minimized one.
      case Op::Unmaximize:
        if (::IsZoomed(window)) ::ShowWindow(window, SW_RESTORE);
        return nullptr;
      case Op::Minimize:
        ::ShowWindow(window, SW_MINIMIZE);
        return nullptr;
      case Op::Unminimize:
        if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
        return nullptr;
      case Op::Show:
        ::ShowWindow(window, ::IsIconic(window) ? SW_SHOWMINNOACTIVE : SW_SHOW);
        return nullptr;
      case Op::SetFocus:
        ::SetForegroundWindow(window);
        ::SetFocus(window);
        return nullptr;
      case Op::Close:
        ::DestroyWindow(window);  // reported as destroyed; `w` is gone from here on
        return nullptr;
      case Op::Center: {
        // Recentres the window in the work area of its nearest monitor, keeping its current outer
        // size.
        RECT now{};
        ::GetWindowRect(window, &now);
        POINT at = centred(areas_of(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)).rcWork,
                           now.right - now.left, now.bottom - now.top);
        ::SetWindowPos(window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return nullptr;
      }
      case Op::SetResizable:
        set_style(window, WS_THICKFRAME, op.flag);
        return nullptr;
      case Op::SetMaximizable:
        set_style(window, WS_MAXIMIZEBOX, op.flag);
        return nullptr;
      // The minimum is stored first so resize_inner lifts the window to it. The current client
      // size, in logical pixels, is passed as the wish, so only a dimension that is too small
      // grows. Example: client 600×400 at scale 1 with a new minimum of 800×300 gives 800×400.
      case Op::SetMinInnerSize: {
        if (auto checked = protocol::check_size(op.width, op.height); !checked)
          return std::move(checked).take_error();
        w.min_width = op.width;
        w.min_height = op.height;
        RECT client{};
        ::GetClientRect(window, &client);
        double scale = scale_of(window);
        if (client.right < physical(op.width, scale) || client.bottom < physical(op.height, scale))
          resize_inner(w, client.right / scale, client.bottom / scale);
        return nullptr;
      }
      case Op::SetInnerSize:
        if (auto checked = protocol::check_size(op.width, op.height); !checked)
          return std::move(checked).take_error();
        resize_inner(w, op.width, op.height);
        return nullptr;
      case Op::StartDragging:
        // The system's move loop runs once this answer is on its way, not inside it.
        ::ReleaseCapture();
        // A WM_NCLBUTTONDOWN with HTCAPTION makes the default procedure move the window with the
        // pointer. Capture is released first so the system can take the mouse.
        if (!::PostMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0))
          return err("runtime error: the window system did not start moving the window");
        return nullptr;
    }
    // Reached only for an op value outside the cases above.
    return err("runtime error: unknown window operation");
  }

  // From the window's procedure.
  void destroyed(HostWindow& w) {
    // The label is copied because `w` is the record being erased. Moving the pointer out keeps the
    // record alive until this returns. The host is told after the entry is gone, so a call back
    // from it finds no window.
    std::string label = w.label;
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    auto gone = std::move(found->second);
    windows_.erase(found);
    if (!closing_) host_.window_destroyed(label);
  }

 private:
  // The inner size in logical pixels, never below the minimum, keeping the window's top-left corner.
  void resize_inner(HostWindow& w, double width, double height) {
    double scale = scale_of(w.window);
    RECT outer{0, 0, physical(std::max(width, w.min_width), scale),
               physical(std::max(height, w.min_height), scale)};
    // The frame is added only for a captioned window, matching WM_NCCALCSIZE: without a caption
    // the outer size is the client size.
    LONG_PTR style = ::GetWindowLongPtrW(w.window, GWL_STYLE);
    if (style & WS_CAPTION) ::AdjustWindowRectEx(&outer, static_cast<DWORD>(style), FALSE, 0);
    ::SetWindowPos(w.window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  WebViewHost& host_;
  MakeSystemWebView make_view_;
  std::map<std::string, std::unique_ptr<HostWindow>> windows_;
  bool closing_ = false;  // windows going without a word to the program
};

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_GETMINMAXINFO is sent before WM_NCCREATE. It finds no user data yet and gets the default
  // limits from the check below.
  if (message == WM_NCCREATE) {
    auto* w = static_cast<HostWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    w->window = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
  }
  auto* w = reinterpret_cast<HostWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!w) return ::DefWindowProcW(window, message, wparam, lparam);
  bool framed = (::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) != 0;
  switch (message) {
    case WM_NCCALCSIZE:
      // Without decorations the whole window is client area: no frame is drawn, even on a resizable one.
      if (!framed) return 0;
      break;
    // Only a resizable window without a caption that isn't maximized gets these edges. Corners are
    // tested before sides so they win where both apply. Example: at scale 1.5 the border is 9
    // physical pixels, and a point 5 pixels in from both the top and left edges gives HTTOPLEFT.
    // Everything else is client area, so the page gets those clicks.
    case WM_NCHITTEST: {
      if (framed || !(::GetWindowLongPtrW(window, GWL_STYLE) & WS_THICKFRAME) || ::IsZoomed(window)) break;
      RECT r{};
      ::GetWindowRect(window, &r);
      int x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
      int border = physical(kResizeBorder, scale_of(window));
      bool left = x < r.left + border, right = x >= r.right - border;
      bool top = y < r.top + border, bottom = y >= r.bottom - border;
      if (top && left) return HTTOPLEFT;
      if (top && right) return HTTOPRIGHT;
      if (bottom && left) return HTBOTTOMLEFT;
      if (bottom && right) return HTBOTTOMRIGHT;
      if (left) return HTLEFT;
      if (right) return HTRIGHT;
      if (top) return HTTOP;
      if (bottom) return HTBOTTOM;
      return HTCLIENT;
    }
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      double scale = scale_of(window);
      // The logical minimum becomes an outer size, with the frame added only when captioned. It is
      // kept at least 1×1, so a zero minimum still gives a valid track size.
      RECT min{0, 0, physical(w->min_width, scale), physical(w->min_height, scale)};
      if (framed)
        ::AdjustWindowRectEx(&min, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)), FALSE, 0);
      limits->ptMinTrackSize =
          POINT{std::max<LONG>(min.right - min.left, 1), std::max<LONG>(min.bottom - min.top, 1)};
      if (!framed) {
        // Never larger than its monitor; maximized, a window without a frame covers the work area, not the
        // taskbar.
        MONITORINFO info = areas_of(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
        limits->ptMaxTrackSize =
            POINT{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
        // ptMaxPosition is measured from the monitor's top-left corner. With a 40-pixel taskbar
        // along the top, this gives (0, 40).
        limits->ptMaxPosition =
            POINT{info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top};
        limits->ptMaxSize = POINT{info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top};
      }
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r{};
      ::GetClientRect(window, &r);
      // A brush is made for each erase and deleted after use. Returning 1 marks the background as
      // erased, showing the setup's colour wherever the view doesn't cover it.
      HBRUSH brush = ::CreateSolidBrush(w->background);
      ::FillRect(reinterpret_cast<HDC>(wparam), &r, brush);
      ::DeleteObject(brush);
      return 1;
    }
    case WM_SIZE:
      // LOWORD and HIWORD of lparam are the new client width and height in physical pixels.
      if (w->view) w->view->resize(LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_DPICHANGED: {
      // The system's suggested rectangle for the new DPI is taken as it is, so the window keeps
      // its logical size when it moves to another monitor.
      auto* suggested = reinterpret_cast<RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    // User data is cleared first so any later message for this handle no longer reaches the
    // record. The record is deleted last, after the default processing.
    case WM_NCDESTROY: {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      LRESULT result = ::DefWindowProcW(window, message, wparam, lparam);
      w->owner->destroyed(*w);  // deletes `w`
      return result;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// The result must be destroyed on the thread that created the windows, because its destructor
// destroys them.
std::unique_ptr<WebViews> create_windows_web_views(WebViewHost& host, MakeSystemWebView make_view) {
  return std::make_unique<WindowsWebViews>(host, std::move(make_view));
}

}  // namespace platform::webview
