#pragma once
// The daemon process this program started, if any. Releasing it never ends the process.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/process.h"

namespace tessel {

// One look at the held child: none held, the status query failed, still running, or exited (and
// then released from the slot).
struct ChildPoll {
  enum class Kind { None, QueryFailed, Running, Exited } kind = Kind::None;
  platform::ExitStatus status;
};

class DaemonChild {
 public:
  // Holds `child`, releasing the one held before (which keeps running).
  void hold(std::unique_ptr<platform::ChildProcess> child);
  // Ends and releases the held child; true when one was held.
  bool stop();
  // A child is held and has not exited.
  bool is_running();
  // "exit code {}" once the held child has exited (it is then released); none otherwise.
  std::optional<std::string> poll_exit();
  ChildPoll poll();
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace tessel
