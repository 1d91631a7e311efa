#pragma once
// The web-view process's end of its channel to the program on Windows, on a message loop: a reader thread
// takes the program's messages off the pipe and hands them to the loop in order; an answer to a navigation
// goes straight to the loop's waiting question.

#include <memory>

#include "platform/webview/program_link_base.h"
#include "platform/webview/windows/process/system_web_view.h"
#include "platform/win32/message_loop.h"

namespace platform::webview {

class WindowsProgramLink final : public ProgramLinkBase {
 public:
  // On the loop's thread. `channel`: the end of the channel to the program, taken over. Says that it is
  // ready and starts reading.
  WindowsProgramLink(win32::MessageLoop& loop, Channel::Native channel, AppDescription description,
                     MakeSystemWebView make_view);
  ~WindowsProgramLink() override;  // closes every window

 private:
  struct Shared;

  void expect_navigation(std::uint64_t id) override;
  std::optional<bool> await_navigation(std::uint64_t id, TimePoint deadline, bool* timed_out) override;
  Channel& channel() override;
  std::unique_ptr<WebViews> create_views() override;
  void end_later(int code) override;
  void quit(int code) override;

  win32::MessageLoop& loop_;
  MakeSystemWebView make_view_;
  std::shared_ptr<Shared> shared_;  // with the reader thread, which may outlive this object
};

}  // namespace platform::webview
