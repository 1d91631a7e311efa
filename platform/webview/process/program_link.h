#pragma once
// The web-view process's end of its channel to the program, on the Qt event loop: a socket notifier reads the
// program's messages and they are handled in order. The one wait is for a navigation's answer, which the page
// must have before it goes on, and which is refused when it does not come in time.

#include <deque>
#include <memory>

#include <QObject>

#include "platform/webview/program_link_base.h"

class QSocketNotifier;

namespace platform::webview {

class ProgramLink final : public QObject, public ProgramLinkBase {
 public:
  // `channel`: the end of the channel to the program, non-blocking, taken over. Says that it is ready.
  ProgramLink(Channel::Native channel, AppDescription description);
  ~ProgramLink() override;

 private:
  // Reads what has arrived into `queued_`.
  LinkRead read_available();
  void on_readable();
  // Handles the queued messages in order, unless one is being handled already (they then follow it).
  void drain();

  std::optional<bool> await_navigation(std::uint64_t id, TimePoint deadline, bool* timed_out) override;
  Channel& channel() override { return channel_; }
  std::unique_ptr<WebViews> create_views() override;
  void end_later(int code) override;
  void stop_reading() override;
  void quit(int code) override;

  Channel channel_;
  QSocketNotifier* notifier_;
  protocol::FrameReader frames_;
  std::deque<protocol::Message> queued_;
  bool draining_ = false;
};

}  // namespace platform::webview
