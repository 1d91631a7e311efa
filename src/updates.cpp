#include "src/updates.h"

#include "src/shell.h"

namespace tessel::updates {

std::optional<std::string> pending_version(const Shell& shell) {
  return shell.pending_update.with(
      [](const std::optional<PendingUpdate>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return p->version;
      });
}

platform::Status install_pending(platform::App& app, bool relaunch) {
  auto shell = shell_of(app);
  auto pending = shell->pending_update.exchange(std::nullopt);
  if (!pending) return {};
  pending->relaunch = relaunch;
  // Installing arrives with the self-updater; until then an update stays pending.
  shell->pending_update.set(std::move(pending));
  return platform::err("installing updates is not available in this build");
}

void start_update_loop(platform::App&) {}

}  // namespace tessel::updates
