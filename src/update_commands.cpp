/*
 * Answers the page's questions about the program's own updates as compact JSON built by hand. It
 * says "unavailable" when no feed is configured; otherwise it gives the pending version or the
 * outcome of a fresh check_and_download. A failed check passes its error text through as the
 * result's error.
 */
#include "src/update_commands.h"

#include "src/records.h"
#include "src/shell.h"
#include "src/update_feed.h"
#include "src/updates.h"

namespace tessel::updates {

namespace {

std::string state_json(const char* state) {
  return std::string(R"({"state":")") + state + "\"}";
}

std::string ready_json(const std::string& version) {
  std::string out = R"({"state":"ready","version":)";
  append_json_string(out, version);
  return out + "}";
}

}  // namespace

std::string update_status_json(platform::App& app) {
  if (!updater_configured(app, kUpdateUrlVariable)) return state_json("unavailable");
  auto version = pending_version(*shell_of(app));
  return version ? ready_json(*version) : state_json("idle");
}

platform::Result<std::string> check_for_updates_json(platform::App& app) {
  if (!updater_configured(app, kUpdateUrlVariable)) return state_json("unavailable");
  auto shell = shell_of(app);
  auto outcome = check_and_download(app, kUpdateUrlVariable, *shell);
  if (!outcome) return std::move(outcome).take_error();
  switch (outcome->kind) {
    case CheckOutcome::Kind::UpToDate:
      return state_json("upToDate");
    case CheckOutcome::Kind::Downloaded:
      shell->log("app updates: " + outcome->version + " downloaded, installs on restart");
      report_desktop_state(app);
      return ready_json(outcome->version);
    // An update that is already pending answers "ready" with its version, just like a fresh
    // download, but it is not logged or reported again.
    case CheckOutcome::Kind::AlreadyPending:
      break;
  }
  return ready_json(outcome->version);
}

}  // namespace tessel::updates
