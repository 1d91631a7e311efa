#pragma once
// What both Linux ends agree on when the program starts the web-view process (web_view_process_linux.cpp)
// and the program file runs as it (embedded_module_linux.cpp).

#include "platform/os/embedded_module.h"

namespace platform::webview {

// The web-view process's end of its socket to the program: the descriptor it is started with.
inline constexpr int kWebViewProcessSocketFd = os::kHelperSocketFd;

}  // namespace platform::webview
