/*
 * Turns the wire messages into frames and frames back into messages. Encoding maps each message
 * alternative to a JSON object and prefixes the body's length. Decoding first counts the nesting,
 * then parses, then reads the members through Fields, which keeps only the first thing that is
 * wrong so that one message yields one error. FrameReader buffers arriving bytes, cuts them into
 * whole frames and stops for good at its first error. Monitors and window sizes, which op replies
 * and callers exchange, get their own reading and checking here.
 */
#include "platform/webview/protocol.h"

#include <array>
#include <cmath>
#include <string>

namespace platform::webview::protocol {

using nlohmann::json;

namespace {

// The position of each name must match the value of its Op: op_name indexes this array by the enum
// value, and read_op turns a found position back into an Op. For example "show" at index 9 is
// Op::Show.
constexpr std::array<std::string_view, 18> kOpNames = {
    "load_url",        "url",           "is_maximized",    "is_maximizable",
    "current_monitor", "maximize",      "unmaximize",      "minimize",
    "unminimize",      "show",          "set_focus",       "close",
    "center",          "set_resizable", "set_maximizable", "set_min_inner_size",
    "set_inner_size",  "start_dragging"};

constexpr double kMaxWindowSize = 16777215;  // QWIDGETSIZE_MAX

const char* theme_name(Theme theme) {
  return theme == Theme::Dark ? "dark" : "light";
}

// The order is r, g, b, a, the same order Fields::colour reads back.
json rgba(const Rgba& c) {
  return json::array({c.r, c.g, c.b, c.a});
}

json setup_json(const WindowSetup& w) {
  return {{"label", w.label},
          {"url", w.url},
          {"title", w.title},
          {"width", w.width},
          {"height", w.height},
          {"minWidth", w.min_width},
          {"minHeight", w.min_height},
          {"resizable", w.resizable},
          {"maximizable", w.maximizable},
          {"decorations", w.decorations},
          {"background", rgba(w.background)},
          {"theme", theme_name(w.theme)},
          {"center", w.center},
          {"initScript", w.init_script},
          {"webviewBackground", rgba(w.webview_background)},
          {"asksNavigation", w.asks_navigation},
          {"reportsNewWindows", w.reports_new_windows}};
}

// Only one of "value" and "error" is written, and Fields::answer reads only the member that
// belongs to the "ok" it found.
json answer_json(const Answer& a) {
  json out = {{"ok", a.ok}};
  if (a.ok) {
    out["value"] = a.value;
  } else {
    out["error"] = a.error;
  }
  return out;
}

// The static_assert in the last branch stops compilation when a Message alternative other than
// Quit has no branch of its own.
json to_json(const Message& message) {
  return std::visit(
      [](const auto& m) -> json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Ready>) {
          return {{"type", "ready"}};
        } else if constexpr (std::is_same_v<T, Build>) {
          return {{"type", "build"}, {"id", m.id}, {"window", setup_json(m.window)}};
        } else if constexpr (std::is_same_v<T, WindowOp>) {
          // An op carries only the extra members its kind uses, mirroring read_op, which reads
          // exactly these back.
          json out = {{"type", "op"}, {"id", m.id}, {"label", m.label}, {"op", op_name(m.op)}};
          if (m.op == Op::LoadUrl) out["url"] = m.url;
          if (m.op == Op::SetResizable || m.op == Op::SetMaximizable) out["flag"] = m.flag;
          if (m.op == Op::SetMinInnerSize || m.op == Op::SetInnerSize) {
            out["width"] = m.width;
            out["height"] = m.height;
          }
          return out;
        } else if constexpr (std::is_same_v<T, Reply>) {
          // "type" and "id" are added beside the answer's own "ok" and "value" or "error", so a
          // reply is one flat object.
          json out = answer_json(m.answer);
          out["type"] = "reply";
          out["id"] = m.id;
          return out;
        } else if constexpr (std::is_same_v<T, Navigation>) {
          return {{"type", "navigation"}, {"id", m.id}, {"label", m.label}, {"url", m.url}};
        } else if constexpr (std::is_same_v<T, NavigationAnswer>) {
          return {{"type", "navigationAnswer"}, {"id", m.id}, {"allow", m.allow}};
        } else if constexpr (std::is_same_v<T, NewWindow>) {
          return {{"type", "newWindow"},
                  {"label", m.label},
                  {"url", m.url},
                  {"opener", m.opener},
                  {"userGesture", m.user_gesture}};
        } else if constexpr (std::is_same_v<T, PageCall>) {
          return {{"type", "call"},       {"id", m.id},     {"label", m.label},
                  {"command", m.command}, {"args", m.args}, {"page", m.page}};
        } else if constexpr (std::is_same_v<T, CallAnswer>) {
          return {{"type", "answer"}, {"id", m.id}, {"ok", m.ok}, {"text", m.text}};
        } else if constexpr (std::is_same_v<T, Destroyed>) {
          return {{"type", "destroyed"}, {"label", m.label}};
        } else if constexpr (std::is_same_v<T, Ping>) {
          return {{"type", "ping"}, {"id", m.id}};
        } else if constexpr (std::is_same_v<T, Prepare>) {
          return {{"type", "prepare"}, {"id", m.id}, {"theme", theme_name(m.theme)}};
        } else {
          static_assert(std::is_same_v<T, Quit>);
          return {{"type", "quit"}};
        }
      },
      message);
}

// Reads the members of one JSON object, remembering the first thing that is wrong.
class Fields {
 public:
  // object_ is held by reference, so a Fields must not outlive the JSON it reads.
  Fields(const json& object, std::string what) : object_(object), what_(std::move(what)) {}

  std::optional<std::string> error;

  // A missing member records an error and returns null. Each accessor then returns a default (an
  // empty text, false or 0) so that reading can go on; only the first error is kept.
  const json* member(const char* name) {
    auto found = object_.find(name);
    if (found == object_.end()) {
      fail(std::string("has no \"") + name + "\"");
      return nullptr;
    }
    return &*found;
  }
  std::string text(const char* name) {
    const json* v = member(name);
    if (v && !v->is_string()) fail(std::string("\"") + name + "\" is not a text");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  bool flag(const char* name) {
    const json* v = member(name);
    if (v && !v->is_boolean()) fail(std::string("\"") + name + "\" is not true or false");
    return v && v->is_boolean() && v->get<bool>();
  }
  double number(const char* name) {
    const json* v = member(name);
    if (v && !v->is_number()) fail(std::string("\"") + name + "\" is not a number");
    return v && v->is_number() ? v->get<double>() : 0;
  }
  // Only a non-negative whole number passes: -1 and 1.5 both fail, and 0 is returned in their
  // place.
  std::uint64_t id() {
    const json* v = member("id");
    if (v && !v->is_number_unsigned()) fail("\"id\" is not a whole number");
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  }
  // [255, 128, 0, 255] becomes Rgba{255, 128, 0, 255}. Three parts, a part of 256 or a fractional
  // part fails, and the default Rgba is returned.
  Rgba colour(const char* name) {
    const json* v = member(name);
    Rgba c;
    if (!v) return c;
    bool good = v->is_array() && v->size() == 4;
    std::array<std::uint8_t, 4> parts{};
    for (std::size_t i = 0; good && i < 4; ++i) {
      const json& part = (*v)[i];
      good = part.is_number_unsigned() && part.get<std::uint64_t>() <= 255;
      if (good) parts[i] = static_cast<std::uint8_t>(part.get<std::uint64_t>());
    }
    if (!good) {
      fail(std::string("\"") + name + "\" is not four numbers from 0 to 255");
      return c;
    }
    return Rgba{parts[0], parts[1], parts[2], parts[3]};
  }
  // The theme's own error is added only when the text was read without one, since fail would keep
  // the earlier error anyway. Anything other than "dark" yields Light.
  Theme theme() {
    std::string theme = text("theme");
    if (!error && theme != "dark" && theme != "light") fail("\"theme\" is neither \"dark\" nor \"light\"");
    return theme == "dark" ? Theme::Dark : Theme::Light;
  }
  // The error is checked right after "ok", so a missing "ok" does not go on to demand "value" or
  // "error". When ok, "value" must be present, though it may be null.
  Answer answer() {
    Answer a;
    a.ok = flag("ok");
    if (error) return a;
    if (a.ok) {
      if (const json* v = member("value")) a.value = *v;
    } else {
      a.error = text("error");
    }
    return a;
  }
  // Only the first failure is kept, prefixed with what_, e.g. `the message "op" has no "label"`.
  void fail(std::string text) {
    if (!error) error = what_ + " " + text;
  }

 private:
  const json& object_;
  std::string what_;
};

// The window is read with a Fields of its own, and every member is required. Its first error is
// wrapped into the outer one, giving e.g. `the message "build" carries the window has no "title"`.
WindowSetup read_setup(Fields& outer) {
  WindowSetup w;
  const json* v = outer.member("window");
  if (!v) return w;
  if (!v->is_object()) {
    outer.fail("\"window\" is not an object");
    return w;
  }
  Fields f(*v, "the window");
  w.label = f.text("label");
  w.url = f.text("url");
  w.title = f.text("title");
  w.width = f.number("width");
  w.height = f.number("height");
  w.min_width = f.number("minWidth");
  w.min_height = f.number("minHeight");
  w.resizable = f.flag("resizable");
  w.maximizable = f.flag("maximizable");
  w.decorations = f.flag("decorations");
  w.background = f.colour("background");
  w.theme = f.theme();
  w.center = f.flag("center");
  w.init_script = f.text("initScript");
  w.webview_background = f.colour("webviewBackground");
  w.asks_navigation = f.flag("asksNavigation");
  w.reports_new_windows = f.flag("reportsNewWindows");
  if (f.error) outer.fail("carries " + *f.error);
  return w;
}

// The lookup is skipped when the id, label or op is already wrong, so the first error stays the
// precise one.
WindowOp read_op(Fields& f) {
  WindowOp m;
  m.id = f.id();
  m.label = f.text("label");
  std::string name = f.text("op");
  if (f.error) return m;
  auto found = std::find(kOpNames.begin(), kOpNames.end(), name);
  if (found == kOpNames.end()) {
    f.fail("names no operation: \"" + name + "\"");
    return m;
  }
  m.op = static_cast<Op>(found - kOpNames.begin());
  if (m.op == Op::LoadUrl) m.url = f.text("url");
  if (m.op == Op::SetResizable || m.op == Op::SetMaximizable) m.flag = f.flag("flag");
  if (m.op == Op::SetMinInnerSize || m.op == Op::SetInnerSize) {
    m.width = f.number("width");
    m.height = f.number("height");
  }
  return m;
}

// Each type reads exactly the members its struct has. For an unknown type the Quit returned never
// reaches anyone, because decode sees the recorded error and returns that instead.
Message read_message(const std::string& type, Fields& f) {
  if (type == "ready") return Ready{};
  if (type == "build") {
    Build m;
    m.id = f.id();
    m.window = read_setup(f);
    return m;
  }
  if (type == "op") return read_op(f);
  if (type == "reply") {
    Reply m;
    m.id = f.id();
    m.answer = f.answer();
    return m;
  }
  if (type == "navigation") {
    Navigation m;
    m.id = f.id();
    m.label = f.text("label");
    m.url = f.text("url");
    return m;
  }
  if (type == "navigationAnswer") {
    NavigationAnswer m;
    m.id = f.id();
    m.allow = f.flag("allow");
    return m;
  }
  if (type == "newWindow") {
    NewWindow m;
    m.label = f.text("label");
    m.url = f.text("url");
    m.opener = f.text("opener");
    m.user_gesture = f.flag("userGesture");
    return m;
  }
  if (type == "call") {
    PageCall m;
    m.id = f.id();
    m.label = f.text("label");
    m.command = f.text("command");
    m.args = f.text("args");
    m.page = f.text("page");
    return m;
  }
  if (type == "answer") {
    CallAnswer m;
    m.id = f.id();
    m.ok = f.flag("ok");
    m.text = f.text("text");
    return m;
  }
  if (type == "destroyed") {
    Destroyed m;
    m.label = f.text("label");
    return m;
  }
  if (type == "quit") return Quit{};
  if (type == "ping") return Ping{f.id()};
  if (type == "prepare") {
    Prepare m;
    m.id = f.id();
    m.theme = f.theme();
    return m;
  }
  f.fail("is of no known type: \"" + type + "\"");
  return Quit{};
}

// Whether the arrays and objects of `body` nest deeper than kMaxDepth. Counts brackets outside strings
// without building anything; a body that is no JSON at all is left to the parser to refuse.
bool nests_too_deep(std::string_view body) {
  // The depth counts brackets still open outside strings: {"a":[[1]]} reaches 3, while "[[["
  // inside a string counts nothing.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Little-endian, as FrameReader::next reads it back: 300 is written as the bytes 0x2c, 0x01, 0, 0.
void put_u32(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

}  // namespace

std::string_view op_name(Op op) {
  return kOpNames[static_cast<std::size_t>(op)];
}

WindowSetup setup_of(const WindowSettings& s) {
  return WindowSetup{s, static_cast<bool>(s.on_navigation), static_cast<bool>(s.on_new_window)};
}

Answer Answer::of(Result<json> result) {
  // A failed result becomes not ok with its error text and a null value. result() turns it back
  // into the same error.
  if (!result) return Answer{false, nullptr, std::move(result).take_error().text};
  return Answer{true, std::move(*result), {}};
}

Result<json> Answer::result() const {
  if (!ok) return err(error);
  return value;
}

std::string encode(const Message& message) {
  // With error_handler_t::replace, invalid UTF-8 becomes U+FFFD instead of throwing. The length
  // written is the byte count of the dumped body, and fits tells whether a reader will take the
  // frame.
  std::string body = to_json(message).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string frame;
  frame.reserve(kHeaderSize + body.size());
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  return frame;
}

Result<Message> decode(std::string_view body) {
  // The depth is checked before parsing so that the parser never recurses without bound. Parsing
  // without exceptions marks a bad body as discarded instead of throwing.
  if (nests_too_deep(body))
    return err("the message nests deeper than " + std::to_string(kMaxDepth) + " levels");
  json object = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return err("the message is not JSON");
  if (!object.is_object()) return err("the message is not a JSON object");
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return err("the message has no type");
  // Every field error is prefixed with the message's type, so the text names the message it came
  // from.
  Fields fields(object, "the message \"" + type->get<std::string>() + "\"");
  Message message = read_message(type->get<std::string>(), fields);
  if (fields.error) return err(*fields.error);
  return message;
}

void FrameReader::feed(std::string_view bytes) {
  // After an error, new bytes are dropped, because next only repeats that error. When everything
  // buffered has been consumed, the buffer is emptied before appending so it does not keep
  // growing.
  if (failed_) return;
  if (at_ > 0 && at_ == buffer_.size()) {
    buffer_.clear();
    at_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Result<Message>> FrameReader::next() {
  if (failed_) return Result<Message>(err(*failed_));
  if (buffer_.size() - at_ < kHeaderSize) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(buffer_[at_ + i])) << (8 * i);
  // An oversized length fails the reader as soon as the header is in, before any of its body is
  // waited for.
  if (size > kMaxBody) {
    failed_ = "a message of " + std::to_string(size) + " bytes is larger than any message may be";
    return Result<Message>(err(*failed_));
  }
  // A header of 10 00 00 00 announces a 16-byte body, so decoding waits until at least 20 bytes
  // lie after at_.
  if (buffer_.size() - at_ - kHeaderSize < size) return std::nullopt;
  auto message = decode(std::string_view(buffer_).substr(at_ + kHeaderSize, size));
  at_ += kHeaderSize + size;
  // The consumed prefix is erased when all of it is consumed or more than 1 MiB of it is. Many
  // small frames in one buffer then don't each cost a move of what follows.
  if (at_ == buffer_.size() || at_ > (std::size_t{1} << 20)) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  // A decode error fails the reader too, so every later call answers that same error.
  if (!message) failed_ = message.error();
  return message;
}

json monitor_json(const std::optional<Monitor>& monitor) {
  // A null monitor goes as JSON null, which read_monitor turns back into none.
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"workWidth", monitor->work_width},
          {"workHeight", monitor->work_height},
          {"scaleFactor", monitor->scale_factor}};
}

Result<std::optional<Monitor>> read_monitor(const json& value) {
  if (value.is_null()) return std::optional<Monitor>();
  if (!value.is_object()) return err("the monitor is not an object");
  Fields f(value, "the monitor");
  Monitor m;
  m.name = f.text("name");
  double width = f.number("workWidth");
  double height = f.number("workHeight");
  m.scale_factor = f.number("scaleFactor");
  // The work area is bounded to the uint32 range before the casts below. A NaN fails these
  // comparisons and is refused too, and a fractional width such as 1920.5 passes and becomes 1920.
  if (!f.error && !(width >= 0 && width <= 4294967295.0 && height >= 0 && height <= 4294967295.0))
    f.fail("has a work area of no size");
  if (!f.error && !(m.scale_factor > 0 && std::isfinite(m.scale_factor)))
    f.fail("has a scale factor that is not a positive number");
  if (f.error) return err(*f.error);
  m.work_width = static_cast<std::uint32_t>(width);
  m.work_height = static_cast<std::uint32_t>(height);
  return std::optional<Monitor>(std::move(m));
}

Status check_size(double width, double height) {
  // For example, 800 x 600 passes, while NaN, an infinity, -1 or 16777216 is refused.
  // std::to_string prints the sizes with six decimals, e.g. "800.000000".
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0 || width > kMaxWindowSize ||
      height > kMaxWindowSize)
    return err("runtime error: invalid size " + std::to_string(width) + " x " + std::to_string(height));
  return {};
}

}  // namespace platform::webview::protocol
