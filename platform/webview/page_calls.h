#pragma once
// The framework's IPC on the program's side: a call of a page to a native command, as the web-view process
// reports it, is checked against the capability with the window's label and the page's address (as the
// engine has it, never what the page says) before anything else sees it. The framework's own window
// commands (dragging, maximise toggle) are run here; the program's go to its command dispatcher.

#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/webview/hosted_windows.h"
#include "platform/webview/protocol.h"

namespace platform::webview {

// Answers `call` through `respond`, once: at once, or later from another thread when the program's
// dispatcher answers later. `window` is the calling page's window, none when it is gone.
void dispatch_page_call(App& app, const AppHooks& hooks, const std::shared_ptr<Window>& window,
                        const protocol::PageCall& call, const Respond& respond);

}  // namespace platform::webview
