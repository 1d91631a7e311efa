#pragma once
// What both Windows ends agree on when the program starts the web-view process (web_view_process_windows.cpp)
// and the program file runs as it (process/): the channel is a named pipe opened for overlapped I/O, whose
// client end the child inherits, alone, and finds named on its command line right after the flag.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/windows/system_windows.h"
#include "platform/result.h"
#include "platform/webview/web_view_process.h"

namespace platform::webview {

// A new pipe, used once: the program's end (the pipe's server end) and the other, neither inheritable.
struct PipeEnds {
  windows::Handle program;
  windows::Handle other;
};
Result<PipeEnds> make_channel_pipe();

// Starts `program` as the web-view process: `argv0`, the flag, the number of the inherited pipe end, then
// `args`. It inherits that end and the standard handles, nothing else, and belongs to a job that ends it when
// the program's last handle to it closes (so also when the program ends).
Result<std::unique_ptr<WebViewProcess>> start_web_view_process(const std::filesystem::path& program,
                                                               const std::string& argv0,
                                                               const std::vector<std::string>& args);

// The child's first step: `handle` (as its command line gives it) must be the client end of a pipe whose
// server end is held by the process that started this one; it is then made non-inheritable. Else the
// error says what was wrong.
Result<HANDLE> enter_web_view_process(const std::string& handle);

}  // namespace platform::webview
