/*
 * Implements the Shell's read helpers and the operations that turn a daemon state into the tray
 * and the window. They also report the shell's own state back to the daemon and decide the
 * start-up window. apply_state stores each snapshot, redraws the tray and resizes the window; it
 * signals state_changed, which first_window_layout waits on under the deadline
 * show_window_at_start sets.
 */
#include "src/shell.h"

#include "src/api.h"
#include "src/log.h"
#include "src/tray.h"
#include "src/window.h"

namespace tessel {

WindowSpec default_window_spec() {
  // Status layout, 1280 by 800, at least 960 by 600, resizable.
  return WindowSpec{WindowLayout::Status, 1280, 800, 960, 600, true};
}

Shell::Shell(std::filesystem::path home, std::optional<std::filesystem::path> resource_dir)
    : home(std::move(home)), resource_dir(std::move(resource_dir)), send_report(api::report_desktop) {}

void Shell::log(std::string_view message) const {
  append_log_line(log_path(), "app", message);
}

// False when no snapshot has been stored yet.
bool Shell::owns_daemon() const {
  return snapshot.with(
      [](const std::optional<StateSnapshot>& s) { return s && s->launched_by == LaunchedBy::Desktop; });
}

std::optional<DesktopView> Shell::current_desktop() const {
  return snapshot.with([](const std::optional<StateSnapshot>& s) -> std::optional<DesktopView> {
    if (!s) return std::nullopt;
    return s->desktop;
  });
}

std::shared_ptr<Shell> shell_of(platform::App& app) {
  auto shell = app.state<Shell>();
  // Thrown when called before setup registers the shell.
  if (!shell) throw std::logic_error("the shell state is not registered yet");
  return shell;
}

// A state without a desktop view first triggers a report of the shell's own state. The window spec
// is copied out before the snapshot is moved into its slot. state_changed is signalled only for
// states that carry a spec, so first_window_layout wakes just for those. A failed resize is
// logged, not returned.
void apply_state(platform::App& app, StateSnapshot snapshot) {
  auto shell = shell_of(app);
  if (!snapshot.desktop) report_desktop_state(app);
  std::optional<WindowSpec> spec;
  if (snapshot.desktop && snapshot.desktop->window) spec = snapshot.desktop->window;
  shell->snapshot.set(std::move(snapshot));
  shell::redraw_tray(app);
  if (spec) {
    if (auto s = window::apply_layout(shell->window, app, *spec); !s) {
      shell->log("couldn't resize the window: " + s.error());
    }
    shell->state_changed.notify_all();
  }
}

// The report is built on the caller's thread and sent by a spawned task. The task holds the
// shell's shared pointer, keeping it alive until the send ends. With no attached daemon, nothing
// is sent.
void report_desktop_state(platform::App& app) {
  auto shell = shell_of(app);
  auto attachment = shell->current_attachment();
  if (!attachment) return;
  DesktopReport report{shell::start_with_windows(app), updates::pending_version(*shell)};
  app.runtime().spawn("desktop report", [attachment = std::move(*attachment), report = std::move(report),
                                         shell] { shell->send_report(attachment, report, shell); });
}

namespace shell {

void show_window(platform::App& app) {
  auto shell = shell_of(app);
  auto attachment = shell->current_attachment();
  if (!attachment) return;
  WindowSpec spec = default_window_spec();
  // The current state's window spec wins over the default; with no attachment, no window opens at
  // all.
  if (auto desktop = shell->current_desktop(); desktop && desktop->window) spec = *desktop->window;
  if (auto s = window::open(shell->window, app, attachment->url, spec); !s) {
    shell->log("couldn't open the window: " + s.error());
  }
}

std::optional<bool> start_with_windows(platform::App& app) {
  auto enabled = app.autostart_enabled();
  if (!enabled) return std::nullopt;
  return *enabled;
}

std::optional<bool> change_start_with_windows(platform::App& app, bool enabled) {
  auto shell = shell_of(app);
  // Failure is only logged: the daemon is told the state either way. The re-read state is
  // returned, so a failed change returns the unchanged setting.
  auto changed = enabled ? app.enable_autostart() : app.disable_autostart();
  if (!changed) shell->log("couldn't change Start with Windows: " + changed.error());
  report_desktop_state(app);
  return start_with_windows(app);
}

void redraw_tray(platform::App& app) {
  auto shell = shell_of(app);
  auto tray = shell->tray.get();
  if (!tray) return;
  auto desktop = shell->current_desktop();
  // With no desktop view yet the tray shows the offline view; with no tray yet, nothing is drawn.
  TrayView view = desktop ? desktop->tray : tray::offline_view();
  if (auto s = tray::apply_view(*tray, app, view); !s) shell->log("couldn't draw the tray: " + s.error());
}

std::optional<WindowLayout> first_window_layout(Shell& shell, platform::TimeSource& time,
                                                platform::TimePoint deadline) {
  while (true) {
    // The ticket comes first, so a state stored after this point also wakes the wait below.
    auto ticket = shell.state_changed.ticket();
    if (auto desktop = shell.current_desktop(); desktop && desktop->window) return desktop->window->layout;
    // A wake-up that finds no spec loops back for a new ticket; only a passed deadline ends the
    // wait with none.
    if (!shell.state_changed.wait(ticket, time, deadline)) return std::nullopt;
  }
}

void show_window_at_start(platform::App& app, bool start_hidden) {
  auto shell = shell_of(app);
  // Shown as soon as the daemon's state asks for it: its engine starts while the daemon is reached.
  if (!start_hidden) window::expect(app, window::kStartWait);
  auto& time = app.runtime().time();
  auto deadline = time.now() + std::chrono::seconds(40);
  auto layout = first_window_layout(*shell, time, deadline);
  // A hidden start still opens the window when pairing is needed. A hidden start with a status
  // layout, or one with no window spec within 40 seconds, stays in the tray. A visible start opens
  // the window when the first spec arrives or the wait ends.
  if (layout == WindowLayout::Pairing || !start_hidden) show_window(app);
}

}  // namespace shell

}  // namespace tessel
