#pragma once
// One running program per user session. A second launch hands its arguments and working folder to
// the running program, as one launch message, and ends. On Windows the running program holds a mutex
// and a named pipe, both named after the identifier: the mutex makes "look for a running program,
// else start listening" one step, so two first launches at the same moment cannot both win. On Linux
// a lock file and a local socket in a private folder named after the identifier and the user do the
// same.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::os {

// What a second launch hands over: its arguments (without the program) and working folder, as bytes.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

std::string encode_launch(const Launch& launch);
// None while more bytes are needed; an error for bytes that cannot be the start of a launch message.
Result<std::optional<Launch>> decode_launch(std::string_view bytes);

// How long each end waits for the other. Every wait is bounded, so a stopped or silent process slows a
// launch down but never holds it for ever.
struct InstanceLimits {
  // A launch waits this long for another launch that is claiming at the same moment (which takes
  // milliseconds); after it, the launch hands over without the lock, or fails when nobody listens.
  std::chrono::milliseconds claim{10000};
  // A launch waits this long for the running program to take its launch and confirm it.
  std::chrono::milliseconds confirm{5000};
  // The running program waits this long for each peer's whole launch message; peers are heard side by
  // side, so silent ones hold up nobody else.
  std::chrono::milliseconds peer{5000};
  // Peers heard at once; when one more connects, the one that has waited longest is given up.
  std::size_t max_peers = 32;
};

// The running program's end.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;  // stops listening; the next launch is the running program
  // Calls `on_launch` for every later launch, one at a time, on a thread of the listener's own.
  virtual void serve(std::function<void(Launch)> on_launch) = 0;
};

struct InstanceClaim {
  std::unique_ptr<InstanceListener> listener;   // this launch is the running program
  bool forwarded() const { return !listener; }  // a running program took `launch`
};

Result<InstanceClaim> claim_instance(const std::string& identifier, const Launch& launch,
                                     const InstanceLimits& limits = {});

}  // namespace platform::os
