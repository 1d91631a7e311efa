#pragma once
// A web view that loads nothing: it keeps the address it was given, so the window around it can be built
// and looked at where the system's web view is not there.

#include <memory>
#include <string>

#include "platform/webview/windows/process/system_web_view.h"

namespace platform::webview {

class StandInWebView final : public SystemWebView {
 public:
  Status load_url(const std::string& url) override {
    url_ = url;
    return {};
  }
  std::string url() const override { return url_; }
  void resize(int, int) override {}

 private:
  std::string url_;
};

inline Result<std::unique_ptr<SystemWebView>> make_stand_in_web_view(HWND, const protocol::WindowSetup&,
                                                                     WebViewHost&) {
  return std::unique_ptr<SystemWebView>(new StandInWebView);
}

}  // namespace platform::webview
