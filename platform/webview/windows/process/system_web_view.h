#pragma once
// The web view inside a window of the web-view process on Windows: the system's web view, which fills the
// window's client area. The windows (web_views_windows.cpp) reach it only through this seam, so what
// carries the page can be told apart from the window around it.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/webview/protocol.h"
#include "platform/webview/web_views.h"

namespace platform::webview {

class SystemWebView {
 public:
  virtual ~SystemWebView() = default;
  virtual Status load_url(const std::string& url) = 0;
  virtual std::string url() const = 0;
  // The window's client area changed size (physical pixels).
  virtual void resize(int width, int height) = 0;
};

// Makes the web view of `window`, built with `setup` and reporting to `host`; an error is the reason it
// can't be had, which the window's build reports.
using MakeSystemWebView = std::function<Result<std::unique_ptr<SystemWebView>>(
    HWND window, const protocol::WindowSetup& setup, WebViewHost& host)>;

// The system's web view, as this build has it: not there.
Result<std::unique_ptr<SystemWebView>> make_system_web_view(HWND window, const protocol::WindowSetup& setup,
                                                            WebViewHost& host);

}  // namespace platform::webview
