#pragma once
// The application handle: everything the program's logic needs of the desktop platform. It is
// implemented on Qt 6 for the real program (platform/qt) and as a recording fake for unit tests
// (platform/fake). Tray and menu calls made from a task are carried out on the event-loop thread while
// the task waits; made on the event-loop thread, they run directly. Window calls may come from any
// thread and wait for their answer, each for a bounded time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/webview/permissions.h"

namespace platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Decoded image: width × height pixels, four bytes each (R, G, B, A), rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

// What the platform needs to know of the application it runs. The program's configuration fills it in
// (config::describe); the platform never reads the configuration itself.
struct AppDescription {
  std::string name;        // the product's name as the user sees it (tray, notifications, autostart)
  std::string identifier;  // names the data folder, the autostart entry, the windows' class and desktop file
  std::optional<std::string> version;  // the version text the windowing system is told
  std::optional<Image> window_icon;    // for windows created without an icon of their own
  // The embedded page at a path of the program's own origin, unpacked; none when there is none.
  std::function<std::optional<std::string>(std::string_view path)> page;
  webview::Capability capability;  // which windows and pages may call which commands
};

struct Monitor {
  std::string name;
  std::uint32_t work_width = 0;   // physical pixels
  std::uint32_t work_height = 0;  // physical pixels
  double scale_factor = 1.0;      // physical pixels per logical pixel
};

enum class Theme { Light, Dark };

// Navigation targets reach the program as text; it parses them itself.
using NavigationHandler = std::function<bool(const std::string& url)>;

// A page asked for a new window, which the web view has refused.
struct NewWindowRequest {
  std::string url;
  // The origin of the document that asked (a frame's own, not its page's), as the web engine knows it; empty
  // when it cannot tell, as for an address that is not a web address.
  std::string opener;
  bool user_gesture = false;  // asked in answer to the user's click or key press
};
using NewWindowHandler = std::function<void(const NewWindowRequest& request)>;

// What a window is built with, as plain values.
struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;          // inner size, logical pixels
  double min_width = 0, min_height = 0;  // logical pixels
  bool resizable = true;
  bool maximizable = true;
  bool decorations = true;
  Rgba background;
  Theme theme = Theme::Light;
  bool center = true;
  std::string init_script;  // run at the start of every document the window loads
  Rgba webview_background;
  bool operator==(const WindowOptions&) const = default;
};

struct WindowSettings : WindowOptions {
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
};

// A window with its one web view. Operations on a window that is gone fail with a runtime error.
// The window may live in another process (platform/webview): an operation that gets no answer in time
// fails, and the window then counts as destroyed.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status load_url(const std::string& url) = 0;
  virtual Result<std::string> url() = 0;  // the web view's current address
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_maximizable() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  virtual Status close() = 0;
  virtual Status center() = 0;
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_maximizable(bool maximizable) = 0;
  virtual Status set_min_inner_size(double width, double height) = 0;
  virtual Status set_inner_size(double width, double height) = 0;
  virtual Status start_dragging() = 0;
  // Gone with the process that showed it (it stopped answering, or ended), rather than closed.
  virtual bool lost() const = 0;
};

// Tray menu as a value: built whole by the program, handed over in one call.
struct MenuEntry {
  enum class Kind { Separator, Text, Check };
  Kind kind = Kind::Text;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::optional<Image> image;  // small image beside a text entry
  bool operator==(const MenuEntry&) const = default;
};

struct Menu {
  std::vector<MenuEntry> entries;
  bool operator==(const Menu&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayIconSettings {
  std::string id;
  Image image;
  std::string tooltip;
  bool menu_on_left_click = true;
  std::function<void(const std::string& entry_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // The menu is about to be shown (before the user can choose from it); on the event-loop thread.
  std::function<void()> on_menu_opening;
  // A line for the log when no tray host shows the icon, and when that changes after start.
  std::function<void(const std::string& what)> on_host_change;
};

// Any thread. The calls return without waiting for the icon to be drawn; what a call sets is drawn in order
// with the other calls, and of changes made faster than the desktop can draw them the latest is drawn. Once
// the event loop has ended the icon has gone with it: these calls then draw nothing and succeed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_image(const Image& image) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
  virtual Status set_menu(const Menu& menu) = 0;
};

class App {
 public:
  virtual ~App() = default;

  // --- shared state: one value per type, registered once, found from any thread
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // --- the application's description and run time
  virtual const AppDescription& description() const = 0;
  virtual Runtime& runtime() = 0;
  virtual std::string framework_name() const = 0;  // lower case, for the start-up line
  virtual std::string framework_version() const = 0;

  // --- paths
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // The file this process runs from, by its name now; an error once it was replaced or removed.
  virtual Result<std::filesystem::path> executable_path() = 0;

  // --- start with the desktop session (registered with "--hidden")
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status enable_autostart() = 0;
  virtual Status disable_autostart() = 0;

  // --- windows
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // A window of `theme` is likely to be built soon: the platform may get ready for it, showing and loading
  // nothing, and lets that go again when no window has been built `unused_for` from now. Any thread;
  // returns at once.
  virtual void prepare_window(Theme theme, Duration unused_for) = 0;

  // --- tray
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSettings settings) = 0;
  virtual Result<Image> decode_png(const std::vector<std::uint8_t>& png) = 0;

  // --- dialogs and notifications
  // Shows an error box with one OK button and returns at once.
  virtual void show_error_box(const std::string& title, const std::string& message) = 0;
  // Shows an error box with one OK button and returns when it was closed. Never call it on the
  // event-loop thread.
  virtual void show_error_box_blocking(const std::string& title, const std::string& message) = 0;
  // Shows a question box with an accepting and a refusing button and returns when it was
  // closed: true when the accepting button was chosen. Never call it on the event-loop thread.
  virtual bool ask(const std::string& title, const std::string& message, const std::string& accept_label,
                   const std::string& refuse_label) = 0;
  virtual Status notify(const std::string& title, const std::string& body) = 0;

  // --- URL opener: the system's default handler
  virtual Status open_url(const std::string& url) = 0;

  // --- application exit: raises an exit request carrying the code
  virtual void exit(int code) = 0;
  // A defect of the program itself, from any thread: the message is reported like every fatal error
  // (AppHooks::fatal) and the program ends with exit code 101.
  [[noreturn]] virtual void panic(const std::string& message) = 0;

 protected:
  virtual void manage_erased(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> state_erased(std::type_index type) const = 0;
};

// Run events as the program's run-event handler sees them.
struct ExitRequest {
  std::optional<int> code;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

// One call of a page to a native command, after the permission check let it through.
struct Invoke {
  std::string command;
  nlohmann::json args;  // the argument object the page passed
  // The calling web view (its window). Its url() is the calling page's address as the platform holds it for
  // this call: reading it never waits on the web view.
  std::shared_ptr<Window> webview;
  // Answers the page: a JSON value resolves its promise, an error text rejects it. Call once, from any thread.
  std::function<void(Result<nlohmann::json>)> respond;
};

// A window was destroyed: closed, or lost with the process that showed it.
struct WindowDestroyed {
  std::string label;
  std::string cause;  // empty when the window was closed; else why it ended without being closed
};

// What the program gives the platform when it builds the application.
struct AppHooks {
  std::function<Status(App&)> setup;
  std::function<void(App&, ExitRequest&)> on_run_event;
  std::function<void(App&, const WindowDestroyed&)> on_window_destroyed;
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // True when the command is one of the program's (the call is then answered by it).
  std::function<bool(App&, Invoke&)> invoke_handler;
  // Reports a fatal error of the platform (a failed setup, a failed build, an exception escaping a
  // handler on the event loop) with its description; the platform then ends with exit code 101.
  std::function<void(const std::string& description)> fatal;
};

}  // namespace platform
