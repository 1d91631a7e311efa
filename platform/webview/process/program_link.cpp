#include "platform/webview/process/program_link.h"

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/webview/socket_io.h"

namespace platform::webview {

namespace {

// A navigation waits this long for the program's answer, then is refused.
constexpr auto kNavigationBound = std::chrono::seconds(5);
// A program that reads nothing for this long is taken for gone.
constexpr auto kWriteBound = std::chrono::seconds(10);
// Exit codes: the program said to end, or went away; the program spoke in a way that cannot be understood.
constexpr int kEnded = 0;
constexpr int kMisunderstood = 3;

TimePoint now() {
  return std::chrono::steady_clock::now();
}

}  // namespace

ProgramLink::ProgramLink(Channel::Native channel, AppDescription description)
    : channel_(channel),
      description_(std::move(description)),
      notifier_(new QSocketNotifier(channel, QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, &ProgramLink::on_readable);
  send(protocol::Ready{});
}

ProgramLink::~ProgramLink() {
  ending_ = true;
  views_.reset();
  delete notifier_;  // before the channel it watches closes
}

ProgramLink::Read ProgramLink::read_available() {
  char buffer[64 * 1024];
  Read read = Read::kOpen;
  for (;;) {
    auto got = channel_.read_some(buffer, sizeof buffer);
    if (got.kind == Channel::Got::kNothingYet) break;
    if (got.kind == Channel::Got::kClosed) {
      read = Read::kEnded;
      break;
    }
    frames_.feed(std::string_view(buffer, got.size));
  }
  // What came before the end is read too: an unreadable message says so even then.
  while (auto message = frames_.next()) {
    if (!*message) {
      std::fprintf(stderr, "web view: the program sent a message that could not be read: %s\n",
                   message->error().c_str());
      return Read::kUnreadable;
    }
    queued_.push_back(std::move(**message));
  }
  return read;
}

void ProgramLink::on_readable() {
  if (ending_) return;
  Read read = read_available();
  if (read == Read::kOpen) return drain();
  end(read == Read::kUnreadable ? kMisunderstood : kEnded);
}

void ProgramLink::drain() {
  if (draining_) return;
  draining_ = true;
  while (!queued_.empty() && !ending_) {
    protocol::Message message = std::move(queued_.front());
    queued_.pop_front();
    handle(message);
  }
  draining_ = false;
}

void ProgramLink::handle(protocol::Message& message) {
  if (auto* build = std::get_if<protocol::Build>(&message)) {
    if (!views_) views_ = create_web_views(*this);
    Status built = views_->build_window(build->window);
    send(protocol::Reply{
        build->id, protocol::Answer::of(built ? Result<nlohmann::json>(nullptr)
                                              : Result<nlohmann::json>(std::move(built).take_error()))});
  } else if (auto* prepare = std::get_if<protocol::Prepare>(&message)) {
    if (!views_) views_ = create_web_views(*this);
    Status ready = views_->prepare(prepare->theme);
    send(protocol::Reply{
        prepare->id, protocol::Answer::of(ready ? Result<nlohmann::json>(nullptr)
                                                : Result<nlohmann::json>(std::move(ready).take_error()))});
  } else if (auto* op = std::get_if<protocol::WindowOp>(&message)) {
    Result<nlohmann::json> value =
        views_ ? views_->run(*op) : Result<nlohmann::json>(err("runtime error: the window no longer exists"));
    send(protocol::Reply{op->id, protocol::Answer::of(std::move(value))});
  } else if (auto* answer = std::get_if<protocol::CallAnswer>(&message)) {
    auto found = calls_.find(answer->id);
    if (found == calls_.end()) return;
    Answer respond = std::move(found->second);
    calls_.erase(found);
    respond(answer->ok, answer->text);
  } else if (auto* ping = std::get_if<protocol::Ping>(&message)) {
    send(protocol::Reply{ping->id, protocol::Answer{}});
  } else if (std::holds_alternative<protocol::Quit>(message)) {
    end(kEnded);
  } else if (!std::holds_alternative<protocol::NavigationAnswer>(message)) {
    // A navigation answer that comes here came after its question was refused; anything else is only sent by
    // this side.
    std::fprintf(stderr, "web view: the program sent a message only the web view sends\n");
    end(kMisunderstood);
  }
}

bool ProgramLink::navigation(const std::string& label, const std::string& url) {
  if (ending_) return false;
  std::uint64_t id = ++next_id_;
  send(protocol::Navigation{id, label, url});
  auto deadline = now() + kNavigationBound;
  std::optional<bool> allow;
  // Whatever else arrives meanwhile waits its turn in the queue, behind the message being handled.
  std::size_t seen = queued_.size();
  while (!allow && !ending_) {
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
      std::fprintf(stderr, "web view: the program did not answer in time whether to go to %s; refused\n",
                   url.c_str());
      break;
    }
    Read read = waited == Channel::Waited::kFailed ? Read::kEnded : read_available();
    if (read != Read::kOpen) {
      // Ended once the page has had its answer, outside the engine's call.
      int code = read == Read::kUnreadable ? kMisunderstood : kEnded;
      QMetaObject::invokeMethod(
          this, [this, code] { end(code); }, Qt::QueuedConnection);
      break;
    }
  }
  if (!queued_.empty()) QMetaObject::invokeMethod(this, &ProgramLink::drain, Qt::QueuedConnection);
  return allow.value_or(false);
}

void ProgramLink::new_window(const std::string& label, const NewWindowRequest& request) {
  send(protocol::NewWindow{label, request.url, request.opener, request.user_gesture});
}

void ProgramLink::page_call(const std::string& label, const std::string& command, const std::string& args,
                            const std::string& page, Answer answer) {
  if (ending_) return;
  std::uint64_t id = ++next_id_;
  std::string frame = protocol::encode(protocol::PageCall{id, label, command, args, page});
  if (!protocol::fits(frame)) {
    answer(false, "invalid args for command `" + command + "`: the arguments are too large");
    return;
  }
  calls_[id] = std::move(answer);
  send_frame(frame);
}

void ProgramLink::window_destroyed(const std::string& label) {
  if (!ending_) send(protocol::Destroyed{label});
}

void ProgramLink::send(const protocol::Message& message) {
  send_frame(protocol::encode(message));
}

void ProgramLink::send_frame(const std::string& frame) {
  if (ending_) return;
  if (channel_.write_all(frame, now() + kWriteBound) != Written::kAll) {
    std::fprintf(stderr, "web view: the program no longer reads what it is sent; ending\n");
    // Not from inside whatever is sending: the windows close once it has returned.
    QMetaObject::invokeMethod(
        this, [this] { end(kEnded); }, Qt::QueuedConnection);
    ending_ = true;
  }
}

void ProgramLink::end(int code) {
  if (ended_) return;
  ended_ = true;
  ending_ = true;
  notifier_->setEnabled(false);
  views_.reset();
  calls_.clear();
  QCoreApplication::exit(code);
}

}  // namespace platform::webview
