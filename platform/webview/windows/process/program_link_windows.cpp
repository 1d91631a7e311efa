#include "platform/webview/windows/process/program_link_windows.h"

#include <chrono>
#include <cstdio>

#include "platform/webview/windows/process/web_views_windows.h"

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

struct WindowsProgramLink::Shared {
  explicit Shared(Channel::Native native) : channel(native) {}
  Channel channel;
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::uint64_t, std::optional<bool>> navigations;  // asked, and the answer once it came
  bool gone = false;                                         // the program went, or spoke nonsense
};

WindowsProgramLink::WindowsProgramLink(win32::MessageLoop& loop, Channel::Native channel,
                                       AppDescription description, MakeSystemWebView make_view)
    : loop_(loop),
      description_(std::move(description)),
      make_view_(std::move(make_view)),
      shared_(std::make_shared<Shared>(channel)) {
  send(protocol::Ready{});
  // Detached: it waits on the pipe until the program goes, which ends this process anyway.
  std::thread([shared = shared_, &loop, this] {
    protocol::FrameReader frames;
    char buffer[64 * 1024];
    int code = kEnded;
    bool open = true;
    while (open) {
      if (shared->channel.wait_readable(std::nullopt) == Channel::Waited::kFailed) break;
      for (;;) {
        auto got = shared->channel.read_some(buffer, sizeof buffer);
        if (got.kind == Channel::Got::kNothingYet) break;
        if (got.kind == Channel::Got::kClosed) {
          open = false;
          break;
        }
        frames.feed(std::string_view(buffer, got.size));
      }
      // What came before the end is read too: an unreadable message says so even then.
      while (auto message = frames.next()) {
        if (!*message) {
          std::fprintf(stderr, "web view: the program sent a message that could not be read: %s\n",
                       message->error().c_str());
          code = kMisunderstood;
          open = false;
          break;
        }
        if (auto* answer = std::get_if<protocol::NavigationAnswer>(&**message)) {
          std::lock_guard lock(shared->mutex);
          auto asked = shared->navigations.find(answer->id);
          if (asked != shared->navigations.end()) asked->second = answer->allow;
          shared->answered.notify_all();
          continue;  // one that comes after its question was refused is dropped
        }
        loop.post([this, message = std::make_shared<protocol::Message>(std::move(**message))] {
          handle(*message);
        });
      }
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->gone = true;
      shared->answered.notify_all();
    }
    loop.post([this, code] { end(code); });
  }).detach();
}

WindowsProgramLink::~WindowsProgramLink() {
  ending_ = true;
  views_.reset();
}

void WindowsProgramLink::handle(protocol::Message& message) {
  if (ending_) return;
  if (auto* build = std::get_if<protocol::Build>(&message)) {
    if (!views_) views_ = create_windows_web_views(*this, make_view_);
    Status built = views_->build_window(build->window);
    send(protocol::Reply{
        build->id, protocol::Answer::of(built ? Result<nlohmann::json>(nullptr)
                                              : Result<nlohmann::json>(std::move(built).take_error()))});
  } else if (auto* prepare = std::get_if<protocol::Prepare>(&message)) {
    if (!views_) views_ = create_windows_web_views(*this, make_view_);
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
  } else {
    std::fprintf(stderr, "web view: the program sent a message only the web view sends\n");
    end(kMisunderstood);
  }
}

bool WindowsProgramLink::navigation(const std::string& label, const std::string& url) {
  if (ending_) return false;
  std::uint64_t id = ++next_id_;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->navigations[id];
  }
  send(protocol::Navigation{id, label, url});
  std::unique_lock lock(shared_->mutex);
  bool came = shared_->answered.wait_until(
      lock, now() + kNavigationBound, [&] { return shared_->gone || shared_->navigations[id].has_value(); });
  bool allow = shared_->navigations[id].value_or(false);
  shared_->navigations.erase(id);
  if (!came)
    std::fprintf(stderr, "web view: the program did not answer in time whether to go to %s; refused\n",
                 url.c_str());
  return allow;
}

void WindowsProgramLink::new_window(const std::string& label, const NewWindowRequest& request) {
  send(protocol::NewWindow{label, request.url, request.opener, request.user_gesture});
}

void WindowsProgramLink::page_call(const std::string& label, const std::string& command,
                                   const std::string& args, const std::string& page, Answer answer) {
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

void WindowsProgramLink::window_destroyed(const std::string& label) {
  if (!ending_) send(protocol::Destroyed{label});
}

void WindowsProgramLink::send(const protocol::Message& message) {
  send_frame(protocol::encode(message));
}

void WindowsProgramLink::send_frame(const std::string& frame) {
  if (ending_) return;
  if (shared_->channel.write_all(frame, now() + kWriteBound) != Written::kAll) {
    std::fprintf(stderr, "web view: the program no longer reads what it is sent; ending\n");
    ending_ = true;
    // Not from inside whatever is sending: the windows close once it has returned.
    loop_.post([this] { end(kEnded); });
  }
}

void WindowsProgramLink::end(int code) {
  if (ended_) return;
  ended_ = true;
  ending_ = true;
  views_.reset();
  calls_.clear();
  loop_.quit(code);
}

}  // namespace platform::webview
