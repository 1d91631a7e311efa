#pragma once
// The web-view process: this same program file started again to host the windows and their web views, so
// that the web engine never loads into the program itself and goes with the process when its last window
// closes. This file is both of its ends' view of starting it: the program launches it, and the program's
// entry point, started as it, runs it instead of the program.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/webview/socket_io.h"

namespace platform::webview {

// The argument that makes a start of the program file the web-view process.
inline constexpr char kWebViewProcessFlag[] = "--tessel-web-view-process";

// A started web-view process as the program holds it.
class WebViewProcess {
 public:
  virtual ~WebViewProcess() = default;
  // The program's end of the channel to it (closed with this object).
  virtual const Channel& channel() const = 0;
  // Ends it at once.
  virtual void kill() = 0;
  // Once its channel has closed: waits for it to end, killing it when it has not within `grace`; says how it
  // ended ("exit code 0", "signal 9").
  virtual std::string reap(Duration grace) = 0;
};

using LaunchWebViewProcess = std::function<Result<std::unique_ptr<WebViewProcess>>()>;

// Starts the running program file again as the web-view process: the running image itself, even after an
// update has replaced the file on disk, with `argv0` and the program's own arguments `args` after the flag
// (the web engine reads its switches from them, as it would in the program). The web-view process ends
// with the thread that started it, so call this on the program's main thread.
Result<std::unique_ptr<WebViewProcess>> launch_web_view_process(const std::string& argv0,
                                                     const std::vector<std::string>& args);

// First thing in the program's entry point: when this process was started as the web-view process, runs
// it to its end and answers its exit code; none for a start of the program itself. `describe` gives the
// application's description (only when it runs).
std::optional<int> run_web_view_process_if_asked(int argc, char** argv,
                                       const std::function<AppDescription()>& describe);

}  // namespace platform::webview
