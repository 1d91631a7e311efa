/*
 * Finds, downloads and installs new releases of the program itself. A background task repeats
 * run_update_pass every hour, and each pass, like a check the page asks for, goes through
 * check_and_download. That function holds the shell's update lock, builds an updater from the
 * built-in settings and the feed endpoints, and stores one downloaded package as the shell's
 * pending update. install_pending takes that update out, installs it and ends the program, or puts
 * it back when installing fails.
 */
#include "src/updates.h"

#include "config/app_context.h"
#include "src/shell.h"
#include "src/update_feed.h"

namespace tessel::updates {

namespace {

platform::updater::Settings updater_settings(platform::App& app) {
  platform::updater::Settings settings;
  // The running version always comes from the product information. The plugin settings add only
  // the key, the signed-version rule and the Windows install mode, and each is skipped when it is
  // missing or has the wrong JSON type.
  settings.current_version = config::context_of(app).product.version.to_string();
  const auto* found = updater_settings_object(app);
  if (!found) return settings;
  const auto& config = *found;
  if (auto key = config.find("pubkey"); key != config.end() && key->is_string())
    settings.pubkey = key->get<std::string>();
  if (auto rule = config.find("requireSignedVersion"); rule != config.end() && rule->is_boolean())
    settings.require_signed_version = rule->get<bool>();
  if (auto windows = config.find("windows"); windows != config.end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string())
      settings.install_mode = mode->get<std::string>();
  }
  return settings;
}

}  // namespace

std::optional<std::string> pending_version(const Shell& shell) {
  return shell.pending_update.with([](const std::optional<PendingUpdate>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return p->update.version;
  });
}

void store_pending(Shell& shell, PendingUpdate update) {
  shell.pending_update.set(std::move(update));
}

platform::Result<CheckOutcome> check_and_download(platform::App& app, std::string_view variable,
                                                  Shell& shell) {
  // The lock is held for the whole check and download, so two concurrent checks cannot both
  // download: the second waits, then finds the first one's update pending and returns
  // AlreadyPending.
  auto guard = shell.update_lock.lock();
  if (auto version = pending_version(shell))
    return CheckOutcome{CheckOutcome::Kind::AlreadyPending, *version};
  auto endpoints = update_endpoints(app, variable);
  if (!endpoints) return std::move(endpoints).take_error();
  auto transport = shell.updater_transport.get();
  // Unless a test gave its own, the transfers the program file carries (main.cpp).
  if (!transport.transfers) transport.transfers = app.state<platform::updater::Transfers>();
  auto updater = platform::updater::Updater::build(updater_settings(app), std::move(*endpoints), transport);
  if (!updater) return std::move(updater).take_error();
  auto found = updater->check();
  if (!found) return std::move(found).take_error();
  // A successful check that finds no newer release gives an empty optional, which is reported as
  // UpToDate with no version.
  if (!*found) return CheckOutcome{CheckOutcome::Kind::UpToDate, ""};
  auto bytes = updater->download(**found);
  if (!bytes) return std::move(bytes).take_error();
  std::string version = (*found)->version;
  store_pending(shell, PendingUpdate{std::move(**found), std::move(*bytes)});
  return CheckOutcome{CheckOutcome::Kind::Downloaded, std::move(version)};
}

platform::Status install_pending(platform::App& app, bool relaunch) {
  auto shell = shell_of(app);
  // exchange empties the slot at once, so a second caller finds nothing pending and returns
  // success instead of installing twice.
  auto pending = shell->pending_update.exchange(std::nullopt);
  if (!pending) return {};
  pending->update.relaunch = relaunch;
  platform::Status installed;
  if (auto executable = app.executable_path(); !executable) {
    installed = platform::err("couldn't find the program file: " + executable.error());
  } else {
    installed = platform::updater::install(pending->update, pending->bytes,
                                           {*executable, platform::updater::current_arguments()});
  }
  if (!installed) {
    // The update goes back into the slot so that a later quit or restart can try again; an update
    // stored meanwhile is replaced by it.
    store_pending(*shell, std::move(*pending));
    return installed;
  }
  app.exit(0);
  return {};
}

void notify_update_ready(platform::App& app, const std::string& version) {
  auto shown = app.notify("Corvane Tessel " + version + " is ready",
                          "Restart from the tray when no one is streaming, or it installs when you quit.");
  if (!shown) shell_of(app)->log("couldn't show the update notification: " + shown.error());
}

void run_update_pass(platform::App& app, std::string_view variable) {
  auto shell = shell_of(app);
  auto outcome = check_and_download(app, variable, *shell);
  if (!outcome) {
    shell->log("app updates: " + outcome.error());
    return;
  }
  // UpToDate and AlreadyPending end the pass quietly, so the log line, the report and the
  // notification happen once per downloaded release.
  if (outcome->kind != CheckOutcome::Kind::Downloaded) return;
  shell->log("app updates: " + outcome->version + " downloaded, installs on restart");
  report_desktop_state(app);
  notify_update_ready(app, outcome->version);
}

void update_loop(platform::App& app, std::string variable) {
  while (true) {
    // Whatever fails in a pass, the loop goes on: a failure is logged like any other.
    try {
      run_update_pass(app, variable);
    } catch (...) {
      shell_of(app)->log("app updates: " + platform::describe_exception(std::current_exception()));
    }
    app.runtime().time().sleep_for(kUpdateInterval);
  }
}

void start_update_loop(platform::App& app) {
  if (!updater_configured(app, kUpdateUrlVariable)) return;
  // The task captures the app by reference, so the app must outlive this loop, which never
  // returns.
  app.runtime().spawn("update loop", [&app] { update_loop(app, std::string(kUpdateUrlVariable)); });
}

}  // namespace tessel::updates
