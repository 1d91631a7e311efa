#pragma once
// Runs the desktop's URL opener (on Linux xdg-open and its like) and tells whether it managed. Openers
// report "no handler" through their exit status and their output, often a moment after they started; some
// stay in the foreground as long as the browser they started runs. So the opener is watched for a bounded
// time: an exit within it decides, one still running after it has done its part.

#include <string>

#include "platform/os/process.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace platform {

struct OpenerBounds {
  Duration wait = 5s;        // how long the opener's exit is waited for
  Duration poll = 50ms;      // how often it is asked for
  std::size_t output = 400;  // bytes of its last line kept for the error text
};

// Starts `opener` (its output captured in a temporary file) and waits on the calling thread, never
// longer than `bounds.wait` on `time`. Success when it exits with 0 or still runs at the bound; else
// an error naming the program, how it ended and the last line it printed.
Status run_opener(SpawnOptions opener, TimeSource& time, const OpenerBounds& bounds = {});

}  // namespace platform
