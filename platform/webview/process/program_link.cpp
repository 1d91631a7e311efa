/*
 * Runs the link on Qt's event loop. The socket notifier triggers on_readable, which reads
 * everything that has arrived into the queue and drains it through handle in order. The link ends
 * when the channel closes or sends something unreadable. await_navigation instead blocks inside a
 * message being handled, reading the channel directly until its answer arrives or the deadline
 * passes.
 */
#include "platform/webview/process/program_link.h"

#include <QCoreApplication>
#include <QSocketNotifier>

namespace platform::webview {

ProgramLink::ProgramLink(Channel::Native channel, AppDescription description)
    : ProgramLinkBase(std::move(description)),
      channel_(channel),
      notifier_(new QSocketNotifier(channel, QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, &ProgramLink::on_readable);
  send(protocol::Ready{});
}

ProgramLink::~ProgramLink() {
  // close_windows marks the link ending first, so windows closing now send nothing to the program.
  close_windows();
  delete notifier_;  // before the channel it watches closes
}

LinkRead ProgramLink::read_available() {
  return read_arrived(channel_, frames_, [this](protocol::Message&& message) {
    queued_.push_back(std::move(message));
  });
}

void ProgramLink::on_readable() {
  if (ending()) return;
  LinkRead read = read_available();
  if (read == LinkRead::kOpen) return drain();
  end(read == LinkRead::kUnreadable ? kMisunderstood : kEnded);
}

void ProgramLink::drain() {
  // A drain reached while a message is still being handled returns at once; the outer loop picks
  // up the new messages, keeping their order.
  if (draining_) return;
  draining_ = true;
  while (!queued_.empty() && !ending()) {
    protocol::Message message = std::move(queued_.front());
    queued_.pop_front();
    handle(message);
  }
  draining_ = false;
}

std::optional<bool> ProgramLink::await_navigation(std::uint64_t id, TimePoint deadline, bool* timed_out) {
  std::optional<bool> allow;
  // Whatever else arrives meanwhile waits its turn in the queue, behind the message being handled.
  std::size_t seen = queued_.size();
  while (!allow && !ending()) {
    for (auto it = queued_.begin() + static_cast<std::ptrdiff_t>(seen); it != queued_.end(); ++it) {
      auto* answer = std::get_if<protocol::NavigationAnswer>(&*it);
      if (answer && answer->id == id) {
        allow = answer->allow;
        queued_.erase(it);
        break;
      }
    }
    if (allow) break;
    seen = queued_.size();
    auto waited = channel_.wait_readable(deadline);
    if (waited == Channel::Waited::kTimedOut) {
      *timed_out = true;
      break;
    }
    LinkRead read = waited == Channel::Waited::kFailed ? LinkRead::kEnded : read_available();
    if (read != LinkRead::kOpen) {
      // Ended once the page has had its answer, outside the engine's call.
      end_later(read == LinkRead::kUnreadable ? kMisunderstood : kEnded);
      break;
    }
  }
  // Messages read while waiting are handled after the current one returns, not from inside the
  // engine's call.
  if (!queued_.empty()) QMetaObject::invokeMethod(this, &ProgramLink::drain, Qt::QueuedConnection);
  return allow;
}

std::unique_ptr<WebViews> ProgramLink::create_views() {
  return create_web_views(*this);
}

void ProgramLink::end_later(int code) {
  QMetaObject::invokeMethod(
      this, [this, code] { end(code); }, Qt::QueuedConnection);
}

void ProgramLink::stop_reading() {
  notifier_->setEnabled(false);
}

void ProgramLink::quit(int code) {
  QCoreApplication::exit(code);
}

}  // namespace platform::webview
