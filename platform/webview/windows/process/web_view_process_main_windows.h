#pragma once
// The web-view process on Windows as the program file's entry point runs it, with the web view to put in
// its windows given (the system's, or a stand-in for tests of everything around it).

#include <functional>
#include <optional>

#include "platform/app.h"
#include "platform/webview/windows/process/system_web_view.h"

namespace platform::webview {

// run_web_view_process_if_asked with `make_view` as the windows' web view.
std::optional<int> run_web_view_process_with(int argc, char** argv,
                                             const std::function<AppDescription()>& describe,
                                             MakeSystemWebView make_view);

}  // namespace platform::webview
