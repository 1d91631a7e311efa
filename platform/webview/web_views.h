#pragma once
// Inside the web-view process: the seam between its windows (module/, on Qt WebEngine) and its end of the
// channel to the program (process/). The windows see the program only through WebViewHost; the channel's end
// sees the windows only through WebViews. Event-loop thread only.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/webview/protocol.h"

namespace platform::webview {

// What the windows need of the program.
class WebViewHost {
 public:
  virtual const AppDescription& description() const = 0;
  // May the window's main frame go to `url` (or stay there, for a document the engine committed without
  // asking)? Asks the program and waits for its answer; false when none comes in time.
  virtual bool navigation(const std::string& label, const std::string& url) = 0;
  // The page asked for a new window, which the web view has refused.
  virtual void new_window(const std::string& label, const NewWindowRequest& request) = 0;
  // A page called a native command: `page` is the page's address as the engine has it, `args` the argument
  // object as JSON text. `answer` gets ok and the answer as JSON text, or not ok and the error text; once,
  // unless the program is gone first.
  using Answer = std::function<void(bool ok, const std::string& text)>;
  virtual void page_call(const std::string& label, const std::string& command, const std::string& args,
                         const std::string& page, Answer answer) = 0;
  // A window is gone (from its destructor).
  virtual void window_destroyed(const std::string& label) = 0;

 protected:
  ~WebViewHost() = default;
};

// The windows and their web views. Deleting it closes every window, then the profile they share.
class WebViews {
 public:
  virtual ~WebViews() = default;
  // Builds, shows and focuses a window with every setting applied.
  virtual Status build_window(const protocol::WindowSetup& setup) = 0;
  // Starts the web engine and the profile the windows share, for windows of `theme`, so that a build that
  // follows only builds; shows and loads nothing. The error a build would meet when it can't.
  virtual Status prepare(Theme theme) = 0;
  // One operation on a window: its value (null for none), or an error.
  virtual Result<nlohmann::json> run(const protocol::WindowOp& op) = 0;
};

// Registers the local URL scheme; call once the application exists and before any web-engine object.
std::unique_ptr<WebViews> create_web_views(WebViewHost& host);

}  // namespace platform::webview
