// The system web view (WebView2) is not part of this build: every window's build reports that it is not
// available, and the window it was for goes again.

#include "platform/webview/windows/process/system_web_view.h"

namespace platform::webview {

Result<std::unique_ptr<SystemWebView>> make_system_web_view(HWND, const protocol::WindowSetup&,
                                                            WebViewHost&) {
  return err("the system web view (WebView2) is not available on this system");
}

}  // namespace platform::webview
