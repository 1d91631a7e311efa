#pragma once
// One running program per user. The running program listens on a local socket in a private folder
// named after the identifier and the user id; a lock file in that folder makes "look for a running
// program, else start listening" one step, so two first launches at the same moment cannot both win.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/instance.h"
#include "platform/result.h"

namespace platform::qt {

class QtApp;

struct InstanceClaim {
  int listen_fd = -1;      // this launch is the running program; the socket listens
  bool forwarded = false;  // a running program took this launch's arguments
};

// Before the application object exists, so a second launch ends quickly.
Result<InstanceClaim> claim_instance(const std::string& identifier, const std::vector<std::string>& args,
                                     const std::string& cwd);

// Event-loop thread: accepts later launches and calls hooks.on_second_instance for each, on a task of the
// run time.
void serve_instance(QtApp& app, int listen_fd);

// The message a second launch sends (platform/os/instance.h).
using os::decode_launch;
using os::encode_launch;
using os::Launch;

}  // namespace platform::qt
