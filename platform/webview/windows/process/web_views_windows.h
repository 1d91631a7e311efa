#pragma once
// The windows of the web-view process on Windows: each a frameless top-level window (no caption, no
// system frame drawn; the page offers minimize, maximize and close) with the system web view in it. Sizes
// cross in logical pixels and become physical ones at the DPI of the window's monitor; a new window is
// centred in the primary monitor's work area. Event-loop thread only.

#include <memory>

#include "platform/webview/web_views.h"
#include "platform/webview/windows/process/system_web_view.h"

namespace platform::webview {

// The window class of every window, for whoever looks for them.
inline constexpr wchar_t kWindowClass[] = L"TesselWebViewWindow";

std::unique_ptr<WebViews> create_windows_web_views(WebViewHost& host, MakeSystemWebView make_view);

}  // namespace platform::webview
