/*
 * Checks each page call reported by the web-view process and routes it. A call is refused if its
 * page address does not parse, if the capability does not allow it, or if its window is gone. The
 * two framework window commands run at once through run_window_command. Any other command has its
 * arguments parsed as JSON and goes to the program's invoke handler, which sees the window through
 * a CallingWebView: it forwards every operation to the live window but reports as its address the
 * page that made the call.
 */
#include "platform/webview/page_calls.h"

#include "platform/formats/url.h"
#include "platform/webview/local_origin.h"
#include "platform/webview/permissions.h"

namespace platform::webview {

namespace {

// The program's own origin is the local scheme on host localhost with no explicit port; a
// localhost page on another scheme, or with a port, counts as remote.
bool is_local_origin(const url::Url& page) {
  return page.scheme() == kLocalScheme && page.hostname() == "localhost" && page.port().empty();
}

// The calling web view as one call sees it: its address is the calling page's, as the web-view process
// reported it with the call, so the origin check waits on nothing; every operation goes to the window.
class CallingWebView final : public Window {
 public:
  CallingWebView(std::shared_ptr<Window> window, std::string page)
      : window_(std::move(window)), page_(std::move(page)) {}

  std::string label() const override { return window_->label(); }
  Status load_url(const std::string& url) override { return window_->load_url(url); }
  // The one member not forwarded: the address comes from the call, so a later navigation of the
  // window does not change what this call's page was.
  Result<std::string> url() override { return page_; }
  Result<bool> is_maximized() override { return window_->is_maximized(); }
  Result<bool> is_maximizable() override { return window_->is_maximizable(); }
  Result<std::optional<Monitor>> current_monitor() override { return window_->current_monitor(); }
  Status maximize() override { return window_->maximize(); }
  Status unmaximize() override { return window_->unmaximize(); }
  Status minimize() override { return window_->minimize(); }
  Status unminimize() override { return window_->unminimize(); }
  Status show() override { return window_->show(); }
  Status set_focus() override { return window_->set_focus(); }
  Status close() override { return window_->close(); }
  Status center() override { return window_->center(); }
  Status set_resizable(bool resizable) override { return window_->set_resizable(resizable); }
  Status set_maximizable(bool maximizable) override { return window_->set_maximizable(maximizable); }
  Status set_min_inner_size(double width, double height) override {
    return window_->set_min_inner_size(width, height);
  }
  Status set_inner_size(double width, double height) override { return window_->set_inner_size(width, height); }
  Status start_dragging() override { return window_->start_dragging(); }
  bool lost() const override { return window_->lost(); }

 private:
  std::shared_ptr<Window> window_;
  std::string page_;
};

Result<nlohmann::json> run_window_command(const std::string& command, Window& window) {
  Status done;
  if (command == kStartDraggingCommand) {
    done = window.start_dragging();
  } else {
    // Toggle: a window whose state cannot be read counts as not maximized, and one whose
    // maximizability cannot be read is not maximized.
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
  // The call's one label is checked as both the window label and the web-view label; an address
  // that does not parse gets the same message as a denied command.
  if (!page || !allows(app.description().capability, command, call.label, call.label, *page,
                               is_local_origin(*page))) {
    respond(err("Command " + command + " not allowed by ACL"));
    return;
  }
  if (!window) {
    respond(err("runtime error: the window no longer exists"));
    return;
  }
  if (command == kStartDraggingCommand || command == kToggleMaximizeCommand) {
    respond(run_window_command(command, *window));
    return;
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto args = nlohmann::json::parse(call.args, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    respond(err("invalid args for command `" + command + "`: the arguments are not JSON"));
    return;
  }
  Invoke invoke{command, std::move(args), std::make_shared<CallingWebView>(window, call.page), respond};
  // A handler that returns true has taken the call and answers it itself; a missing handler or a
  // false return means no one did, so it is answered here.
  if (!hooks.invoke_handler || !hooks.invoke_handler(app, invoke))
    respond(err("Command " + command + " not found"));
}

}  // namespace platform::webview
