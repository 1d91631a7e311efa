#pragma once
// The web-view process's end of its channel to the program on Windows: it builds and operates the windows
// the program asks for and carries the windows' questions (navigations, page calls) to the program and the
// answers back, deciding nothing itself. A reader thread takes the program's messages off the pipe and hands
// them to the event loop in order; an answer to a navigation goes straight to the loop's waiting question.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/app.h"
#include "platform/webview/protocol.h"
#include "platform/webview/socket_io.h"
#include "platform/webview/web_views.h"
#include "platform/webview/windows/process/system_web_view.h"
#include "platform/win32/message_loop.h"

namespace platform::webview {

class WindowsProgramLink final : public WebViewHost {
 public:
  // On the loop's thread. `channel`: the end of the channel to the program, taken over. Says that it is
  // ready and starts reading.
  WindowsProgramLink(win32::MessageLoop& loop, Channel::Native channel, AppDescription description,
                     MakeSystemWebView make_view);
  ~WindowsProgramLink();  // closes every window

  const AppDescription& description() const override { return description_; }
  bool navigation(const std::string& label, const std::string& url) override;
  void new_window(const std::string& label, const NewWindowRequest& request) override;
  void page_call(const std::string& label, const std::string& command, const std::string& args,
                 const std::string& page, Answer answer) override;
  void window_destroyed(const std::string& label) override;

 private:
  struct Shared;
  void handle(protocol::Message& message);
  void send(const protocol::Message& message);
  void send_frame(const std::string& frame);
  void end(int code);

  win32::MessageLoop& loop_;
  AppDescription description_;
  MakeSystemWebView make_view_;
  std::shared_ptr<Shared> shared_;  // with the reader thread, which may outlive this object
  bool ending_ = false;             // nothing more is sent
  bool ended_ = false;
  std::unique_ptr<WebViews> views_;  // with the first window
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Answer> calls_;
};

}  // namespace platform::webview
