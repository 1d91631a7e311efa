#pragma once
// Writing frames to the socket between the program and its web-view process, from either end: the socket is
// non-blocking, and a write waits for room only until its deadline, so a peer that stops reading never holds
// a writer for ever.

#include <string_view>

#include "platform/runtime.h"

namespace platform::webview {

enum class Written { kAll, kTimedOut, kClosed };

Written write_all(int fd, std::string_view bytes, TimePoint deadline);

// Milliseconds from now to `deadline` for poll(2): 0 once it has passed.
int poll_timeout(TimePoint deadline);

}  // namespace platform::webview
