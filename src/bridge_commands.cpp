/*
 * Carries out the eight native commands the page's bridge script names. invoke_handler matches the
 * call's name, checks its arguments and runs the command through answer, which responds exactly
 * once. Six commands run on the calling thread; check_for_updates and restart_to_update run in a
 * spawned task. Each command first passes is_daemon_page, which compares the calling view's origin
 * with the main window's stored address. A page from elsewhere gets a no-op success or null,
 * except for check_for_updates, which answers an error.
 */
#include "src/bridge_commands.h"

#include <algorithm>
#include <array>
#include <functional>

#include "platform/formats/url.h"
#include "src/shell.h"
#include "src/tray_actions.h"
#include "src/update_commands.h"

namespace tessel {

namespace {

// An absent value, as from a refused origin, goes to the page as JSON null.
nlohmann::json optional_bool(std::optional<bool> value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Success becomes JSON null; an error passes through as the page's failure.
platform::Result<nlohmann::json> status_answer(platform::Status s) {
  if (!s) return std::move(s).take_error();
  return nlohmann::json(nullptr);
}

// Runs one command and answers its call exactly once, also when the command throws: the page then
// gets the failure as an error text, which is logged too.
void answer(platform::App& app, const platform::Invoke& call,
            const std::function<platform::Result<nlohmann::json>()>& command) {
  platform::Result<nlohmann::json> result = nlohmann::json(nullptr);
  try {
    result = command();
  } catch (...) {
    std::string text =
        "couldn't run " + call.command + ": " + platform::describe_exception(std::current_exception());
    shell_of(app)->log(text);
    result = platform::err(std::move(text));
  }
  // The single respond after the try means neither the normal nor the throwing path can skip or
  // repeat the answer.
  call.respond(std::move(result));
}

}  // namespace

bool is_daemon_page(platform::App& app, platform::Window& webview) {
  auto address = webview.url();
  if (!address) return false;
  auto page = platform::url::parse(*address);
  auto shell = shell_of(app);
  // The comparison runs inside with, under the stored address's lock, so the address can't change
  // mid-check.
  return shell->window.url->with([&](const std::string& stored) {
    auto main = platform::url::parse(stored);
    if (!main || !page) return false;
    return page->origin() == main->origin();
  });
}

platform::Status window_close(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return {};
  return webview.close();
}

platform::Status window_minimize(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return {};
  return webview.minimize();
}

// A failed maximized query counts as not maximized. A window that can't be maximized, or whose
// query fails, is left as it is and still reports success.
platform::Status window_toggle_maximize(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return {};
  auto maximized = webview.is_maximized();
  if (maximized.ok() && *maximized) return webview.unmaximize();
  auto maximizable = webview.is_maximizable();
  if (!maximizable.ok() || !*maximizable) return {};
  return webview.maximize();
}

std::optional<bool> get_start_with_windows(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return std::nullopt;
  return shell::start_with_windows(app);
}

std::optional<bool> set_start_with_windows(platform::App& app, platform::Window& webview, bool enabled) {
  if (!is_daemon_page(app, webview)) return std::nullopt;
  return shell::change_start_with_windows(app, enabled);
}

std::optional<nlohmann::json> update_status(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return std::nullopt;
  // parse throws on text that isn't JSON; answer turns that into the page's error text.
  return nlohmann::json::parse(updates::update_status_json(app));
}

platform::Status restart_to_update(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return {};
  return shell::restart_to_update(app);
}

platform::Result<nlohmann::json> check_for_updates(platform::App& app, platform::Window& webview) {
  if (!is_daemon_page(app, webview)) return platform::err("Not Tessel's page");
  auto answer = updates::check_for_updates_json(app);
  if (!answer) return std::move(answer).take_error();
  return nlohmann::json::parse(*answer);
}

namespace bridge {

bool invoke_handler(platform::App& app, platform::Invoke& call) {
  static const std::array<std::string_view, 8> names = {
      "window_close",           "window_minimize", "window_toggle_maximize", "get_start_with_windows",
      "set_start_with_windows", "update_status",   "check_for_updates",      "restart_to_update"};
  const auto& name = call.command;
  // An unknown name gets no response here; the false return leaves the call to the caller.
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  auto& webview = call.webview;
  if (!webview) {
    // Answered with an error but still true, since the name was one of the eight.
    call.respond(platform::err("invalid args `webview` for command `" + name + "`: no calling web view"));
    return true;
  }
  if (name == "set_start_with_windows") {
    // Read before the origin check, so a bad argument gets the argument error whoever calls.
    auto it = call.args.is_object() ? call.args.find("enabled") : call.args.end();
    if (!call.args.is_object() || it == call.args.end() || !it->is_boolean()) {
      call.respond(
          platform::err("invalid args `enabled` for command `set_start_with_windows`: expected a boolean"));
      return true;
    }
    bool enabled = it->get<bool>();
    // The lambda runs inside answer before invoke_handler returns, which its by-reference captures
    // of call and webview rely on.
    answer(app, call, [&] { return optional_bool(set_start_with_windows(app, *webview, enabled)); });
  } else if (name == "window_close") {
    answer(app, call, [&] { return status_answer(window_close(app, *webview)); });
  } else if (name == "window_minimize") {
    answer(app, call, [&] { return status_answer(window_minimize(app, *webview)); });
  } else if (name == "window_toggle_maximize") {
    answer(app, call, [&] { return status_answer(window_toggle_maximize(app, *webview)); });
  } else if (name == "get_start_with_windows") {
    answer(app, call, [&] { return optional_bool(get_start_with_windows(app, *webview)); });
  } else if (name == "update_status") {
    answer(app, call, [&]() -> platform::Result<nlohmann::json> {
      auto status = update_status(app, *webview);
      return status ? *status : nlohmann::json(nullptr);
    });
  } else {
    // The two slow commands answer from a task of their own. They take no arguments, and the page's are
    // not copied along: a copy recurses as deep as the page nested them.
    platform::Invoke task{call.command, nullptr, call.webview, call.respond};
    // The task may run after invoke_handler returns, so it holds its own copies of the call and
    // the name; only app is captured by reference.
    app.runtime().spawn(name, [&app, call = std::move(task), name] {
      answer(app, call, [&]() -> platform::Result<nlohmann::json> {
        if (name == "check_for_updates") return check_for_updates(app, *call.webview);
        return status_answer(restart_to_update(app, *call.webview));
      });
    });
  }
  // True for every matched name, whether it was answered already or will be answered by the task.
  return true;
}

}  // namespace bridge
}  // namespace tessel
