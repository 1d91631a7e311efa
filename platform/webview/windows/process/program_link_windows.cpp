/*
 * Links the web-view process to the program over a channel. The constructor sends Ready, then
 * starts a detached reader thread that pulls framed messages off the pipe. Navigation answers are
 * stored in a mutex-guarded map and wake any thread blocked in await_navigation. Every other
 * message is posted to the message loop and handled there in arrival order. When reading stops,
 * the shared state is marked gone so waiters wake, and the loop is told to end. An id must be
 * registered with expect_navigation before its answer arrives, or the answer is dropped.
 */
#include "platform/webview/windows/process/program_link_windows.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/webview/windows/process/web_views_windows.h"

namespace platform::webview {

// Owned jointly by the link and the reader thread, so the channel, mutex and map stay valid for
// the thread even after the link is destroyed.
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
    : ProgramLinkBase(std::move(description)),
      loop_(loop),
      make_view_(std::move(make_view)),
      shared_(std::make_shared<Shared>(channel)) {
  send(protocol::Ready{});
  // Detached: it waits on the pipe until the program goes, which ends this process anyway.
  std::thread([shared = shared_, &loop, this] {
    protocol::FrameReader frames;
    LinkRead read = LinkRead::kOpen;
    while (read == LinkRead::kOpen) {
      if (shared->channel.wait_readable(std::nullopt) == Channel::Waited::kFailed) break;
      read = read_arrived(shared->channel, frames, [&](protocol::Message&& message) {
        if (auto* answer = std::get_if<protocol::NavigationAnswer>(&message)) {
          std::lock_guard lock(shared->mutex);
          auto asked = shared->navigations.find(answer->id);
          if (asked != shared->navigations.end()) asked->second = answer->allow;
          shared->answered.notify_all();
          return;  // one that comes after its question was refused is dropped
        }
        loop.post([this, message = std::make_shared<protocol::Message>(std::move(message))] {
          handle(*message);
        });
      });
    }
    // kUnreadable means the frames could not be parsed, which ends with kMisunderstood; any other
    // stop, such as a closed pipe or a failed wait, ends with kEnded.
    int code = read == LinkRead::kUnreadable ? kMisunderstood : kEnded;
    {
      std::lock_guard lock(shared->mutex);
      shared->gone = true;
      shared->answered.notify_all();
    }
    loop.post([this, code] { end(code); });
  }).detach();
}

WindowsProgramLink::~WindowsProgramLink() {
  close_windows();
}

void WindowsProgramLink::expect_navigation(std::uint64_t id) {
  std::lock_guard lock(shared_->mutex);
  shared_->navigations[id];
}

std::optional<bool> WindowsProgramLink::await_navigation(std::uint64_t id, TimePoint deadline,
                                                         bool* timed_out) {
  std::unique_lock lock(shared_->mutex);
  // Wakes on the answer, on the reader's exit, or at the deadline. The entry is erased in every
  // case, so an answer arriving later finds no id and is dropped.
  bool came = shared_->answered.wait_until(
      lock, deadline, [&] { return shared_->gone || shared_->navigations[id].has_value(); });
  std::optional<bool> allow = shared_->navigations[id];
  shared_->navigations.erase(id);
  *timed_out = !came;
  return allow;
}

Channel& WindowsProgramLink::channel() {
  return shared_->channel;
}

std::unique_ptr<WebViews> WindowsProgramLink::create_views() {
  return create_windows_web_views(*this, make_view_);
}

void WindowsProgramLink::end_later(int code) {
  loop_.post([this, code] { end(code); });
}

void WindowsProgramLink::quit(int code) {
  loop_.quit(code);
}

}  // namespace platform::webview
