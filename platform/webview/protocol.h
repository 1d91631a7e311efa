#pragma once
// The wire format between the program and its web-view process: what crosses the channel between the two,
// and nothing of Qt. A message is one frame: its body's length in four bytes (little-endian), then the body,
// a JSON object whose member "type" names the message.
//
// The program asks (build, prepare, op, ping) and the web-view process replies; the web-view process asks (navigation,
// page call) and the program answers. Each side numbers its own questions. The web-view process only
// carries: every decision (navigation, new windows, which page may call which command) is the program's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"

namespace platform::webview::protocol {

// The largest body a frame may carry. A larger one is refused by the reader; the sender never makes one.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;
inline constexpr std::size_t kHeaderSize = 4;
// The deepest nesting of arrays and objects a body may have, its own object counted. No message needs more
// than a few levels; the cap keeps what reads, copies and compares a value from recursing without bound.
inline constexpr int kMaxDepth = 128;

// Whether the reader takes `frame`, as encode made it.
inline bool fits(const std::string& frame) {
  return frame.size() <= kHeaderSize + kMaxBody;
}

// A window's settings as they cross: their plain values. The handlers stay in the program; only whether
// there are any crosses.
struct WindowSetup : WindowOptions {
  bool asks_navigation = false;      // every main-frame navigation waits for the program's answer
  bool reports_new_windows = false;  // a request for a new window is reported (and always refused)
  bool operator==(const WindowSetup&) const = default;
};

WindowSetup setup_of(const WindowSettings& settings);

// The window operations of platform::Window, by name on the wire.
enum class Op {
  LoadUrl,
  Url,
  IsMaximized,
  IsMaximizable,
  CurrentMonitor,
  Maximize,
  Unmaximize,
  Minimize,
  Unminimize,
  Show,
  SetFocus,
  Close,
  Center,
  SetResizable,
  SetMaximizable,
  SetMinInnerSize,
  SetInnerSize,
  StartDragging,
};
std::string_view op_name(Op op);

// A value or an error text, as a reply carries it.
struct Answer {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // otherwise
  static Answer of(Result<nlohmann::json> result);
  Result<nlohmann::json> result() const;
  bool operator==(const Answer&) const = default;
};

// web-view process → program, once, when it is ready to build windows.
struct Ready {
  bool operator==(const Ready&) const = default;
};
// program → web-view process: build a window; replied with null or the build error.
struct Build {
  std::uint64_t id = 0;
  WindowSetup window;
  bool operator==(const Build&) const = default;
};
// program → web-view process: one operation on a window; replied with its value (null for none) or error.
struct WindowOp {
  std::uint64_t id = 0;
  std::string label;
  Op op = Op::Show;
  std::string url;               // LoadUrl
  bool flag = false;             // SetResizable, SetMaximizable
  double width = 0, height = 0;  // SetMinInnerSize, SetInnerSize
  bool operator==(const WindowOp&) const = default;
};
// program → web-view process: are you there? Replied with null from its event loop, so a reply also says
// that the windows are served.
struct Ping {
  std::uint64_t id = 0;
  bool operator==(const Ping&) const = default;
};
// program → web-view process: a window of `theme` is likely soon: start the web engine and the windows'
// profile now, showing and loading nothing; replied with null once they are ready, or with the error a build
// would meet.
struct Prepare {
  std::uint64_t id = 0;
  Theme theme = Theme::Dark;
  bool operator==(const Prepare&) const = default;
};
// web-view process → program: the reply to a Build, a Prepare, a WindowOp or a Ping of the same id.
struct Reply {
  std::uint64_t id = 0;
  Answer answer;
  bool operator==(const Reply&) const = default;
};
// web-view process → program: may the window's main frame go to `url`? Answered with a NavigationAnswer.
struct Navigation {
  std::uint64_t id = 0;
  std::string label;
  std::string url;
  bool operator==(const Navigation&) const = default;
};
struct NavigationAnswer {
  std::uint64_t id = 0;
  bool allow = false;
  bool operator==(const NavigationAnswer&) const = default;
};
// web-view process → program: the page asked for a new window at `url`; the web view has refused it. `opener`
// and `user_gesture` as NewWindowRequest has them.
struct NewWindow {
  std::string label;
  std::string url;
  std::string opener;
  bool user_gesture = false;
  bool operator==(const NewWindow&) const = default;
};
// web-view process → program: a page called a native command. `page` is the calling page's address as the
// engine has it, never what the page says; `args` the argument object as JSON text. Answered with a
// CallAnswer.
struct PageCall {
  std::uint64_t id = 0;
  std::string label;
  std::string command;
  std::string args;
  std::string page;
  bool operator==(const PageCall&) const = default;
};
// program → web-view process: ok: `text` is the answer as JSON text; otherwise it is the error text.
struct CallAnswer {
  std::uint64_t id = 0;
  bool ok = true;
  std::string text;
  bool operator==(const CallAnswer&) const = default;
};
// web-view process → program: the window is gone (closed by the user, the page or an operation).
struct Destroyed {
  std::string label;
  bool operator==(const Destroyed&) const = default;
};
// program → web-view process: close every window and end.
struct Quit {
  bool operator==(const Quit&) const = default;
};

using Message = std::variant<Ready, Build, WindowOp, Reply, Navigation, NavigationAnswer, NewWindow, PageCall,
                             CallAnswer, Destroyed, Quit, Ping, Prepare>;

// The whole frame of `message`. Texts that are not UTF-8 cross with U+FFFD in their place. Numbers that are
// not finite cannot cross: callers check sizes before they send them (check_size).
std::string encode(const Message& message);

// The message in one frame's body. A body nested deeper than kMaxDepth is refused before it is parsed.
Result<Message> decode(std::string_view body);

// Cuts a byte stream into frames and decodes them. After an error the stream cannot be trusted: the reader
// answers that error from then on.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next message; none while no whole frame is there.
  std::optional<Result<Message>> next();

 private:
  std::string buffer_;
  std::size_t at_ = 0;
  std::optional<std::string> failed_;
};

// A window's monitor as an op's reply carries it: null, or its name, work area and scale factor (a positive
// finite number; anything else is refused).
nlohmann::json monitor_json(const std::optional<Monitor>& monitor);
Result<std::optional<Monitor>> read_monitor(const nlohmann::json& value);

// An error for a size in logical pixels that a window cannot take: not finite, negative, or larger than the
// largest size of a window (16,777,215, as Qt's limit).
Status check_size(double width, double height);

}  // namespace platform::webview::protocol
