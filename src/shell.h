#pragma once
// The shell's one shared state record and the operations that turn the daemon's state into what the
// user sees. Every slot has its own lock, held only to copy a value out or to replace it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/runtime.h"
#include "src/daemon_child.h"
#include "src/locked.h"
#include "src/records.h"
#include "src/updates.h"

namespace platform::http {
class Client;
}

namespace tessel {
namespace tray {
struct Tray;
}

// The main window's slot: the address it was last pointed at and the layout last applied.
struct MainWindow {
  // Shared with the window's navigation handler, which compares against it.
  std::shared_ptr<Locked<std::string>> url = std::make_shared<Locked<std::string>>();
  Locked<std::optional<WindowLayout>> layout;

  void forget_layout() { layout.set(std::nullopt); }
};

// The daemon the shell attached to last. Copies share the HTTP client.
struct AttachedDaemon {
  std::string url;
  std::string token;
  std::shared_ptr<platform::http::Client> client;
};

// The size of the window when the current state carries none.
WindowSpec default_window_spec();

// Keeps the supervision loop to one task at a time.
struct SupervisorState {
  bool running = false;
  bool wanted_again = false;
};

class Shell {
 public:
  Shell(std::filesystem::path home, std::optional<std::filesystem::path> resource_dir);

  const std::filesystem::path home;
  const std::optional<std::filesystem::path> resource_dir;
  MainWindow window;
  DaemonChild child;
  Locked<std::optional<AttachedDaemon>> attached;
  Locked<std::optional<StateSnapshot>> snapshot;
  Locked<std::shared_ptr<tray::Tray>> tray;  // set once by the setup step
  platform::Notify state_changed;
  Locked<std::optional<updates::PendingUpdate>> pending_update;
  platform::AsyncLock update_lock;
  // How update checks reach their feeds: the default limits, and the transfers the program registered in the
  // application's shared state, unless a test gives its own.
  Locked<platform::updater::Transport> updater_transport;
  std::atomic<bool> quitting{false};
  Locked<SupervisorState> supervisor;
  // The quit and restart flows run one at a time: a second one waits until the first is done, and
  // does nothing once a flow has asked the program to end (which it may still be installing for).
  platform::AsyncLock stop_flow;
  std::atomic<bool> ending{false};

  // Sends one desktop report; replaceable so the shell's logic can run without a daemon.
  std::function<void(const AttachedDaemon&, const DesktopReport&, std::shared_ptr<Shell>)> send_report;

  std::filesystem::path log_path() const { return home / "daemon.log"; }
  void log(std::string_view message) const;
  bool owns_daemon() const;
  std::optional<DesktopView> current_desktop() const;
  std::optional<AttachedDaemon> current_attachment() const { return attached.get(); }
};

// The Shell registered in the application's shared state.
std::shared_ptr<Shell> shell_of(platform::App& app);

void apply_state(platform::App& app, StateSnapshot snapshot);
void report_desktop_state(platform::App& app);

namespace shell {
void show_window(platform::App& app);
std::optional<bool> start_with_windows(platform::App& app);
std::optional<bool> change_start_with_windows(platform::App& app, bool enabled);
void redraw_tray(platform::App& app);
void show_window_at_start(platform::App& app, bool start_hidden);
// The layout of the first current state that carries a window spec; none when `deadline` passes first.
std::optional<WindowLayout> first_window_layout(Shell& shell, platform::TimeSource& time,
                                                platform::TimePoint deadline);
}  // namespace shell

}  // namespace tessel
