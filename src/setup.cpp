/*
 * Reads start-up options, builds the hook set handed to the platform, and runs the setup step.
 * Setup registers a panic handler and the Shell, then creates the tray and draws its offline view.
 * On an installed copy it applies a first-run Start with Windows default. It then starts
 * supervision, the start-up window task and the update loop, in that order.
 */
#include "src/setup.h"

#include <cstdio>
#include <fstream>

#include "config/app_context.h"
#include "platform/formats/utf8.h"
#include "platform/os/installed_copy.h"
#include "src/bridge_commands.h"
#include "src/daemon.h"
#include "src/log.h"
#include "src/shell.h"
#include "src/supervise.h"
#include "src/tray.h"
#include "src/updates.h"

namespace tessel {

bool start_hidden(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!platform::utf8::is_valid(arg)) continue;  // never matches; the scan goes on
    if (arg == "--hidden") return true;
  }
  return false;
}

void panic_hook(const std::string& description) {
  append_log_line(daemon_home() / "daemon.log", "app", "panic: " + description);
}

void on_run_event(platform::App& app, platform::ExitRequest& request) {
  if (request.code) return;  // an exit with a code is never refused
  // An exit without a code is refused while a shell is registered and its quitting flag is unset;
  // before setup registers the shell, nothing is refused.
  auto shell = app.state<Shell>();
  if (shell && !shell->quitting.load()) request.prevent_exit();
}

void on_window_destroyed(platform::App& app, const platform::WindowDestroyed& event) {
  auto shell = app.state<Shell>();
  if (!shell) return;
  if (!event.cause.empty()) shell->log("the window closed: " + event.cause);
  // Clears the recorded layout, so the slot no longer holds one for a window that is gone.
  shell->window.forget_layout();
}

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  // The new instance's arguments and directory are ignored; the window is shown only once the
  // shell exists.
  if (app.state<Shell>()) shell::show_window(app);
}

platform::AppHooks app_hooks(bool hidden) {
  platform::AppHooks hooks;
  hooks.setup = [hidden](platform::App& app) { return shell::setup(app, hidden); };
  hooks.on_run_event = on_run_event;
  hooks.on_window_destroyed = on_window_destroyed;
  hooks.on_second_instance = on_second_instance;
  hooks.invoke_handler = bridge::invoke_handler;
  return hooks;
}

namespace shell {

namespace {

bool installed_copy(platform::App& app) {
  auto executable = app.executable_path();
  // False when the executable's path can't be found.
  return executable && platform::os::is_installed_copy(*executable);
}

// The marker file records that the default was applied. Any status error counts as no marker, so
// autostart is switched on and the marker created. Because autostart is switched on before the
// marker is written, a start that ends in between applies the default again next time.
void apply_first_run_default(platform::App& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return;
  auto marker = *data_dir / "start-with-windows-set";
  std::error_code ec;
  (void)std::filesystem::status(marker, ec);
  if (!ec) return;
  (void)change_start_with_windows(app, true);
  std::filesystem::create_directories(*data_dir, ec);
  std::ofstream(marker, std::ios::binary | std::ios::trunc);
}

}  // namespace

platform::Status setup(platform::App& app, bool start_hidden) {
  // A task that fails ends alone, but its failure is written down like any other fatal error.
  app.runtime().set_panic_handler([](const std::string& description) {
    panic_hook(description);
    std::fprintf(stderr, "%s\n", description.c_str());
  });
  auto resource_dir = app.resource_dir();
  // A resource directory that can't be found becomes none rather than failing setup.
  auto shell =
      std::make_shared<Shell>(daemon_home(), resource_dir.ok() ? std::optional(*resource_dir) : std::nullopt);
  shell->log("corvane tessel app " + config::context_of(app).product.version.to_string() + " (" +
             app.framework_name() + " " + app.framework_version() + ")");
  app.manage(shell);

  auto tray = tray::create(app);
  // A tray that can't be created or drawn ends setup with its error, before supervision or any
  // task starts.
  if (!tray) return std::move(tray).take_error();
  if (auto s = tray::apply_view(**tray, app, tray::offline_view()); !s) return s;
  shell->tray.set(*tray);

  if (installed_copy(app)) apply_first_run_default(app);

  start_supervision(app);
  // The task captures the application by reference and runs on its own thread, so setup returns
  // without waiting up to 40 seconds for the start-up window.
  app.runtime().spawn("start-up window", [&app, start_hidden] { show_window_at_start(app, start_hidden); });
  updates::start_update_loop(app);
  return {};
}

}  // namespace shell
}  // namespace tessel
