/*
 * Implements the recording fake. Each window, tray and app call first appends one line of text to
 * the shared call list through FakeApp::record, then looks up its operation name in the failure
 * table and, if found, returns that error text without changing any state; only a successful call
 * updates the public fields that tests read. FakeWindow and FakeTrayIcon hold a reference to their
 * FakeApp and go through its record, failure and throw_if_raised, so one mutex guards the call
 * list, the failure and raise tables, the state map, the exit code and the window pointer. Tests
 * set answers before the call under test and read calls() or exit_code() afterwards.
 */
#include "platform/fake/fake_app.h"

#include <sstream>
#include <stdexcept>

namespace platform::fake {

namespace {
// Formats a double as an ostream does by default, so 800.0 becomes "800" and 1.5 stays "1.5", and
// recorded sizes read "800x600".
std::string num(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Renders a menu on one line for the call list: entries are joined by "|", a separator is "-", and
// a text entry is "id label" with " (disabled)" and " (image)" marks. For example, a text entry
// "quit" labelled "Quit" followed by a separator gives "[quit Quit|-]".
std::string describe(const Menu& menu) {
  std::string out = "[";
  for (std::size_t i = 0; i < menu.entries.size(); ++i) {
    const auto& e = menu.entries[i];
    if (i) out += "|";
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        out += "-";
        break;
      case MenuEntry::Kind::Text:
        out += e.id + " " + e.label + (e.enabled ? "" : " (disabled)") + (e.image ? " (image)" : "");
        break;
      case MenuEntry::Kind::Check:
        // A check entry shows its state as " [x]" or " [ ]" and never shows an image mark.
        out += e.id + " " + e.label + (e.enabled ? "" : " (disabled)") + (e.checked ? " [x]" : " [ ]");
        break;
    }
  }
  return out + "]";
}
}  // namespace

// ---------------------------------------------------------------- window

Status FakeWindow::op(const std::string& call) {
  // The call is recorded before the closed check and the failure lookup, so every attempt shows up
  // in calls(), including refused ones.
  app_.record(call);
  // A closed window refuses everything, whatever failures are configured.
  if (closed) return err("runtime error: the window is gone");
  // The failure key is the call's first word, so "set_inner_size 800x600" looks up
  // "set_inner_size". A call with no space makes find return npos, and substr then takes the whole
  // text.
  std::string name = call.substr(0, call.find(' '));
  if (auto f = app_.failure(name)) {
    // With failures_lose_window set, a failing operation also marks the window closed and lost.
    // After that, lost() is true and every later op answers "the window is gone".
    if (app_.failures_lose_window) closed = lost_with_process = true;
    return err(*f);
  }
  return {};
}

Status FakeWindow::load_url(const std::string& url) {
  auto s = op("load_url " + url);
  // current_url changes only when the load succeeded.
  if (s) current_url = url;
  return s;
}

Result<std::string> FakeWindow::url() {
  // url() is not recorded and ignores closed. A raised "webview_url" throws before the failure
  // table is consulted.
  app_.throw_if_raised("webview_url");
  if (auto f = app_.failure("webview_url")) return err(*f);
  return current_url;
}

Result<bool> FakeWindow::is_maximized() {
  if (auto s = op("is_maximized"); !s) return std::move(s).take_error();
  return maximized;
}

Result<bool> FakeWindow::is_maximizable() {
  if (auto s = op("is_maximizable"); !s) return std::move(s).take_error();
  return maximizable;
}

Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  // current_monitor is not recorded and ignores closed. It answers the app's primary monitor,
  // which may be empty.
  if (auto f = app_.failure("current_monitor")) return err(*f);
  return app_.primary;
}

Status FakeWindow::maximize() {
  auto s = op("maximize");
  if (s) maximized = true;
  return s;
}
Status FakeWindow::unmaximize() {
  auto s = op("unmaximize");
  if (s) maximized = false;
  return s;
}
Status FakeWindow::minimize() {
  auto s = op("minimize");
  if (s) minimized = true;
  return s;
}
Status FakeWindow::unminimize() {
  auto s = op("unminimize");
  if (s) minimized = false;
  return s;
}
Status FakeWindow::show() { return op("show"); }
Status FakeWindow::set_focus() { return op("set_focus"); }
Status FakeWindow::close() {
  auto s = op("close");
  // Marks the app's window closed, so get_window stops returning it.
  if (s) app_.destroy_window();
  return s;
}
Status FakeWindow::center() { return op("center"); }
Status FakeWindow::set_resizable(bool value) {
  auto s = op(std::string("set_resizable ") + (value ? "true" : "false"));
  if (s) resizable = value;
  return s;
}
Status FakeWindow::set_maximizable(bool value) {
  auto s = op(std::string("set_maximizable ") + (value ? "true" : "false"));
  if (s) maximizable = value;
  return s;
}
Status FakeWindow::set_min_inner_size(double w, double h) {
  auto s = op("set_min_inner_size " + num(w) + "x" + num(h));
  if (s) min_width = w, min_height = h;
  return s;
}
Status FakeWindow::set_inner_size(double w, double h) {
  auto s = op("set_inner_size " + num(w) + "x" + num(h));
  if (s) width = w, height = h;
  return s;
}
Status FakeWindow::start_dragging() { return op("start_dragging"); }

// ---------------------------------------------------------------- tray

Status FakeTrayIcon::set_image(const Image& img) {
  app_.record("set_image " + std::to_string(img.width) + "x" + std::to_string(img.height));
  if (auto f = app_.failure("set_image")) return err(*f);
  image = img;
  return {};
}

Status FakeTrayIcon::set_tooltip(const std::string& text) {
  app_.record("set_tooltip " + text);
  if (auto f = app_.failure("set_tooltip")) return err(*f);
  tooltip = text;
  return {};
}

Status FakeTrayIcon::set_menu(const Menu& m) {
  app_.record("set_menu " + describe(m));
  if (auto f = app_.failure("set_menu")) return err(*f);
  menu = m;
  return {};
}

// ---------------------------------------------------------------- app

FakeApp::FakeApp(std::shared_ptr<TimeSource> time, config::AppContext context)
    : time_(time), runtime_(time), description_(config::describe(context)) {
  // Where the program's logic finds its configuration (config::context_of).
  manage(std::make_shared<config::AppContext>(std::move(context)));
}

FakeApp::~FakeApp() {
  // Tasks hold references to this app; let them finish before it goes.
  runtime_.wait_idle(10000ms);
}

Result<std::filesystem::path> FakeApp::resource_dir() {
  // An unset path field gives "unknown path" rather than an empty path.
  if (!resource) return err("unknown path");
  return *resource;
}
Result<std::filesystem::path> FakeApp::app_data_dir() {
  if (!data_dir) return err("unknown path");
  return *data_dir;
}
Result<std::filesystem::path> FakeApp::executable_path() {
  // The hook runs before the field is read, so it can set or clear `executable` for this very
  // call.
  if (on_executable_path) on_executable_path();
  if (!executable) return err("unknown path");
  return *executable;
}

Result<bool> FakeApp::autostart_enabled() {
  // Unlike enable and disable, the query is not recorded. Only a configured failure keeps the
  // stored flag from being read.
  if (auto f = failure("autostart_enabled")) return err(*f);
  std::lock_guard lock(mutex_);
  return autostart;
}
Status FakeApp::enable_autostart() {
  record("enable_autostart");
  if (auto f = failure("enable_autostart")) return err(*f);
  std::lock_guard lock(mutex_);
  autostart = true;
  return {};
}
Status FakeApp::disable_autostart() {
  record("disable_autostart");
  if (auto f = failure("disable_autostart")) return err(*f);
  std::lock_guard lock(mutex_);
  autostart = false;
  return {};
}

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Only a window whose label matches and that is not closed is returned. A window lost through a
  // failure is closed too, so it looks absent.
  if (window && window->label() == label && !window->closed) return window;
  return nullptr;
}

Result<std::shared_ptr<Window>> FakeApp::build_window(const WindowSettings& settings) {
  // The whole request is recorded before the failure check. For example, label "main", url "x",
  // 800x600 and min 400x300 record "build_window main x 800x600 min 400x300".
  record("build_window " + settings.label + " " + settings.url + " " + num(settings.width) + "x" +
         num(settings.height) + " min " + num(settings.min_width) + "x" + num(settings.min_height));
  if (auto f = failure("build_window")) return err(*f);
  // The window starts from the requested settings, so its getters answer what was asked. Building
  // again replaces the app's window pointer, and the earlier window lives on only with those who
  // still hold it.
  auto w = std::make_shared<FakeWindow>(*this, settings);
  w->current_url = settings.url;
  w->resizable = settings.resizable;
  w->maximizable = settings.maximizable;
  w->width = settings.width, w->height = settings.height;
  w->min_width = settings.min_width, w->min_height = settings.min_height;
  std::lock_guard lock(mutex_);
  window = w;
  return std::shared_ptr<Window>(w);
}

void FakeApp::prepare_window(Theme theme, Duration unused_for) {
  // The duration is recorded in whole milliseconds, truncated toward zero.
  record(std::string("prepare_window ") + (theme == Theme::Dark ? "dark " : "light ") +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(unused_for).count()));
}

Result<std::optional<Monitor>> FakeApp::primary_monitor() {
  if (auto f = failure("primary_monitor")) return err(*f);
  return primary;
}

Result<std::shared_ptr<TrayIcon>> FakeApp::create_tray_icon(TrayIconSettings settings) {
  record("create_tray_icon " + settings.id + " " + settings.tooltip);
  if (auto f = failure("create_tray_icon")) return err(*f);
  // The icon starts with the requested image and tooltip; a later create replaces the app's tray
  // pointer.
  auto icon = std::make_shared<FakeTrayIcon>(*this);
  icon->image = settings.image;
  icon->tooltip = settings.tooltip;
  icon->settings = std::move(settings);
  std::lock_guard lock(mutex_);
  tray = icon;
  return std::shared_ptr<TrayIcon>(icon);
}

Result<Image> FakeApp::decode_png(const std::vector<std::uint8_t>& png) {
  if (auto f = failure("decode_png")) return err(*f);
  // Reads the size from the IHDR chunk; the pixels stay blank.
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Needs the signature plus the header's width and height fields. Input shorter than 24 bytes
  // fails here rather than being read past its end.
  if (png.size() < 24 || !std::equal(signature, signature + 8, png.begin())) return err("not a PNG image");
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           std::uint32_t(png[at + 3]);
  };
  // Width and height are the big-endian words at offsets 16 and 20. For example, a 2x3 image gets
  // 2*3*4 = 24 zero bytes of RGBA.
  Image img{be32(16), be32(20), {}};
  // The product is taken in size_t, so width times height is not first computed in 32 bits.
  img.rgba.assign(std::size_t(img.width) * img.height * 4, 0);
  return img;
}

void FakeApp::show_error_box(const std::string& title, const std::string& message) {
  record("error_box " + title + "|" + message);
}

void FakeApp::show_error_box_blocking(const std::string& title, const std::string& message) {
  record("error_box_blocking " + title + "|" + message);
}

bool FakeApp::ask(const std::string& title, const std::string& message, const std::string& accept_label,
                  const std::string& refuse_label) {
  record("ask " + title + "|" + message + "|" + accept_label + "|" + refuse_label);
  // The hook runs while the question is pending, before the failure check. Since ask has no status
  // to return, a configured failure throws instead.
  if (on_ask) on_ask();
  if (auto f = failure("ask")) throw std::runtime_error(*f);
  return ask_answer;
}

Status FakeApp::notify(const std::string& title, const std::string& body) {
  record("notify " + title + "|" + body);
  // A raised error takes precedence over a configured failure. Both come after the call is
  // recorded.
  throw_if_raised("notify");
  if (auto f = failure("notify")) return err(*f);
  return {};
}

Status FakeApp::open_url(const std::string& url) {
  record("open_url " + url);
  if (on_open_url) on_open_url();
  if (auto f = failure("open_url")) return err(*f);
  return {};
}

void FakeApp::panic(const std::string& message) {
  record("panic " + message);
  // Throwing keeps the noreturn promise without ending the process; tests catch Panicked.
  throw Panicked(message);
}

void FakeApp::exit(int code) {
  record("exit " + std::to_string(code));
  {
    std::lock_guard lock(mutex_);
    // Only the first exit code is kept. Later exits are still recorded, so exit(2) followed by
    // exit(0) leaves 2.
    if (!exit_code_) exit_code_ = code;
  }
  // The notify comes after the lock is released, and it wakes wait_for_exit.
  exit_cv_.notify_all();
}

void FakeApp::destroy_window() {
  std::lock_guard lock(mutex_);
  // The window is marked closed rather than dropped, so anyone holding the pointer sees closed and
  // get_window answers null.
  if (window) window->closed = true;
}

std::vector<std::string> FakeApp::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it while other threads keep recording.
  return calls_;
}

void FakeApp::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeApp::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeApp::calls_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& c : calls())
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<int> FakeApp::wait_for_exit(std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once if exit was already called; after the real-time timeout the result is still
  // empty. ManualTime does not advance this wait.
  exit_cv_.wait_for(lock, real_timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

void FakeApp::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  // A second fail for the same operation replaces its text; succeed removes the entry entirely.
  failures_[operation] = std::move(error);
}

void FakeApp::succeed(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

void FakeApp::raise(const std::string& operation, std::string what) {
  std::lock_guard lock(mutex_);
  raised_[operation] = std::move(what);
}

void FakeApp::throw_if_raised(const std::string& operation) const {
  std::string what;
  {
    std::lock_guard lock(mutex_);
    auto it = raised_.find(operation);
    if (it == raised_.end()) return;
    // The text is copied under the lock, and the throw happens after the locked scope has ended.
    what = it->second;
  }
  throw std::runtime_error(what);
}

std::optional<std::string> FakeApp::failure(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void FakeApp::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // Holds one value per type; managing the same type again replaces the earlier value.
  state_[type] = std::move(value);
}

std::shared_ptr<void> FakeApp::state_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

}  // namespace platform::fake
