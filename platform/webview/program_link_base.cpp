/*
 * Carries out the protocol shared by the link's event-loop implementations. handle acts on each
 * message from the program, and the other entry points (navigation, new_window, page_call,
 * window_destroyed) become messages to it. Page calls and navigations take ids from one counter; a
 * page call's answer waits in calls_ until a CallAnswer with that id arrives. Once ending_ is set,
 * nothing more is sent or handled, and end tears down windows and pending answers only once,
 * guarded by ended_.
 */
#include "platform/webview/program_link_base.h"

#include <chrono>
#include <cstdio>

namespace platform::webview {

namespace {

// A navigation waits this long for the program's answer, then is refused.
constexpr auto kNavigationBound = std::chrono::seconds(5);
// A program that reads nothing for this long is taken for gone.
constexpr auto kWriteBound = std::chrono::seconds(10);

TimePoint now() {
  return std::chrono::steady_clock::now();
}

Result<nlohmann::json> done(Status status) {
  return status ? Result<nlohmann::json>(nullptr) : Result<nlohmann::json>(std::move(status).take_error());
}

}  // namespace

// Reads the non-blocking channel until it has nothing more, then hands on every complete frame.
// Frames already buffered are still delivered when the channel has closed, and kEnded comes back
// after them. At the first unreadable frame it stops: messages before it have been taken, those
// after it are not.
LinkRead read_arrived(const Channel& channel, protocol::FrameReader& frames,
                      const std::function<void(protocol::Message&&)>& take) {
  char buffer[64 * 1024];
  LinkRead read = LinkRead::kOpen;
  for (;;) {
    auto got = channel.read_some(buffer, sizeof buffer);
    if (got.kind == Channel::Got::kNothingYet) break;
    if (got.kind == Channel::Got::kClosed) {
      read = LinkRead::kEnded;
      break;
    }
    frames.feed(std::string_view(buffer, got.size));
  }
  while (auto message = frames.next()) {
    if (!*message) {
      std::fprintf(stderr, "web view: the program sent a message that could not be read: %s\n",
                   message->error().c_str());
      return LinkRead::kUnreadable;
    }
    take(std::move(**message));
  }
  return read;
}

ProgramLinkBase::ProgramLinkBase(AppDescription description) : description_(std::move(description)) {}

ProgramLinkBase::~ProgramLinkBase() = default;

void ProgramLinkBase::close_windows() {
  ending_ = true;
  views_.reset();
}

void ProgramLinkBase::handle(protocol::Message& message) {
  if (ending_) return;
  if (auto* build = std::get_if<protocol::Build>(&message)) {
    // The window set is made on the first Build or Prepare; a WindowOp before either is answered
    // with an error.
    if (!views_) views_ = create_views();
    send(protocol::Reply{build->id, protocol::Answer::of(done(views_->build_window(build->window)))});
  } else if (auto* prepare = std::get_if<protocol::Prepare>(&message)) {
    if (!views_) views_ = create_views();
    send(protocol::Reply{prepare->id, protocol::Answer::of(done(views_->prepare(prepare->theme)))});
  } else if (auto* op = std::get_if<protocol::WindowOp>(&message)) {
    Result<nlohmann::json> value =
        views_ ? views_->run(*op) : Result<nlohmann::json>(err("runtime error: the window no longer exists"));
    send(protocol::Reply{op->id, protocol::Answer::of(std::move(value))});
  } else if (auto* answer = std::get_if<protocol::CallAnswer>(&message)) {
    auto found = calls_.find(answer->id);
    if (found == calls_.end()) return;
    // Taken out before it runs, so a repeated answer for the same id finds nothing and is ignored.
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

bool ProgramLinkBase::navigation(const std::string& label, const std::string& url) {
  if (ending_) return false;
  // Navigations and page calls share this counter.
  std::uint64_t id = ++next_id_;
  expect_navigation(id);
  send(protocol::Navigation{id, label, url});
  bool timed_out = false;
  std::optional<bool> allow = await_navigation(id, now() + kNavigationBound, &timed_out);
  if (timed_out)
    std::fprintf(stderr, "web view: the program did not answer in time whether to go to %s; refused\n",
                 url.c_str());
  // Refused when it timed out or the link ended before an answer came.
  return allow.value_or(false);
}

void ProgramLinkBase::new_window(const std::string& label, const NewWindowRequest& request) {
  send(protocol::NewWindow{label, request.url, request.opener, request.user_gesture});
}

void ProgramLinkBase::page_call(const std::string& label, const std::string& command, const std::string& args,
                                const std::string& page, Answer answer) {
  if (ending_) return;
  std::uint64_t id = ++next_id_;
  std::string frame = protocol::encode(protocol::PageCall{id, label, command, args, page});
  // A frame too large to send is answered at once and never registered or sent.
  if (!protocol::fits(frame)) {
    answer(false, "invalid args for command `" + command + "`: the arguments are too large");
    return;
  }
  // Registered before sending, since the answer can only come after it; if the write fails, the
  // later end clears it without calling it.
  calls_[id] = std::move(answer);
  send_frame(frame);
}

void ProgramLinkBase::window_destroyed(const std::string& label) {
  // While ending, windows closed by the teardown are not reported.
  if (!ending_) send(protocol::Destroyed{label});
}

void ProgramLinkBase::send(const protocol::Message& message) {
  send_frame(protocol::encode(message));
}

void ProgramLinkBase::send_frame(const std::string& frame) {
  if (ending_) return;
  if (channel().write_all(frame, now() + kWriteBound) != Written::kAll) {
    std::fprintf(stderr, "web view: the program no longer reads what it is sent; ending\n");
    // Set at once, so every send until the posted end returns without writing.
    ending_ = true;
    // Not from inside whatever is sending: the windows close once it has returned.
    end_later(kEnded);
  }
}

void ProgramLinkBase::end(int code) {
  if (ended_) return;
  ended_ = true;
  ending_ = true;
  // Order: stop reading so nothing more is handled, close the windows, drop answers still awaited,
  // then leave the event loop with `code`.
  stop_reading();
  views_.reset();
  calls_.clear();
  quit(code);
}

}  // namespace platform::webview
