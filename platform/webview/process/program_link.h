#pragma once
// The web-view process's end of its channel to the program: it builds and operates the windows the program
// asks for, and carries the windows' questions (navigations, page calls) to the program and the answers back.
// It decides nothing itself. Everything runs on the event-loop thread; the one wait is for a navigation's
// answer, which the page must have before it goes on, and which is refused when it does not come in time.

#include <deque>
#include <map>
#include <memory>
#include <string>

#include <QObject>

#include "platform/app.h"
#include "platform/webview/protocol.h"
#include "platform/webview/socket_io.h"
#include "platform/webview/web_views.h"

class QSocketNotifier;

namespace platform::webview {

class ProgramLink final : public QObject, public WebViewHost {
 public:
  // `channel`: the end of the channel to the program, non-blocking, taken over. Says that it is ready.
  ProgramLink(Channel::Native channel, AppDescription description);
  ~ProgramLink() override;

  const AppDescription& description() const override { return description_; }
  bool navigation(const std::string& label, const std::string& url) override;
  void new_window(const std::string& label, const NewWindowRequest& request) override;
  void page_call(const std::string& label, const std::string& command, const std::string& args,
                 const std::string& page, Answer answer) override;
  void window_destroyed(const std::string& label) override;

 private:
  enum class Read { kOpen, kEnded, kUnreadable };
  // Reads what has arrived into `queued_`, and whether the program has gone or said what cannot be read.
  Read read_available();
  void on_readable();
  // Handles the queued messages in order, unless one is being handled already (they then follow it).
  void drain();
  void handle(protocol::Message& message);
  void send(const protocol::Message& message);
  void send_frame(const std::string& frame);
  // Closes every window and ends the event loop with `code`.
  void end(int code);

  Channel channel_;
  AppDescription description_;
  QSocketNotifier* notifier_;
  protocol::FrameReader frames_;
  std::deque<protocol::Message> queued_;
  bool draining_ = false;
  bool ending_ = false;  // nothing more is sent
  bool ended_ = false;
  std::unique_ptr<WebViews> views_;  // with the first window
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Answer> calls_;
};

}  // namespace platform::webview
