#include "platform/webview/page_calls.h"

#include "config/app_context.h"
#include "config/permissions.h"
#include "platform/url.h"
#include "platform/webview/local_origin.h"

namespace platform::webview {

namespace {

bool is_local_origin(const url::Url& page) {
  return page.scheme() == kLocalScheme && page.hostname() == "localhost" && page.port().empty();
}

Result<nlohmann::json> run_window_command(const std::string& command, Window& window) {
  Status done;
  if (command == config::kStartDraggingCommand) {
    done = window.start_dragging();
  } else {
    auto maximized = window.is_maximized();
    if (maximized.ok() && *maximized) {
      done = window.unmaximize();
    } else if (auto maximizable = window.is_maximizable(); maximizable.ok() && *maximizable) {
      done = window.maximize();
    }
  }
  if (!done) return std::move(done).take_error();
  return nlohmann::json(nullptr);
}

}  // namespace

void dispatch_page_call(App& app, const AppHooks& hooks, const std::shared_ptr<Window>& window,
                        const protocol::PageCall& call, const Respond& respond) {
  const std::string& command = call.command;
  auto page = url::parse(call.page);
  if (!page || !config::allows(app.context().capability, command, call.label, call.label, *page,
                               is_local_origin(*page))) {
    respond(err("Command " + command + " not allowed by ACL"));
    return;
  }
  if (!window) {
    respond(err("runtime error: the window no longer exists"));
    return;
  }
  if (command == config::kStartDraggingCommand || command == config::kToggleMaximizeCommand) {
    respond(run_window_command(command, *window));
    return;
  }
  auto args = nlohmann::json::parse(call.args, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    respond(err("invalid args for command `" + command + "`: the arguments are not JSON"));
    return;
  }
  Invoke invoke{command, std::move(args), window, respond};
  if (!hooks.invoke_handler || !hooks.invoke_handler(app, invoke))
    respond(err("Command " + command + " not found"));
}

}  // namespace platform::webview
