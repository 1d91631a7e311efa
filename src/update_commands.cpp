#include "src/update_commands.h"

#include "config/app_context.h"
#include "src/shell.h"
#include "src/updates.h"

namespace tessel::updates {

namespace {
std::string state_json(const char* state) { return std::string(R"({"state":")") + state + "\"}"; }
}  // namespace

bool updater_configured(platform::App& app) {
  const auto& plugins = app.context().config.plugins;
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->second.is_object()) return false;
  auto endpoints = it->second.find("endpoints");
  return endpoints != it->second.end() && endpoints->is_array() && !endpoints->empty();
}

std::string update_status_json(platform::App& app) {
  if (!updater_configured(app)) return state_json("unavailable");
  auto version = pending_version(*shell_of(app));
  if (!version) return state_json("idle");
  std::string out = R"({"state":"ready","version":)";
  append_json_string(out, *version);
  return out + "}";
}

platform::Result<std::string> check_for_updates_json(platform::App& app) {
  if (!updater_configured(app)) return state_json("unavailable");
  return platform::err("checking for updates is not available in this build");
}

}  // namespace tessel::updates
