#pragma once
// What the single-instance tests of every system share: short bounds, and the launches a running
// program heard, waited for one at a time.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/os/instance.h"

namespace tessel::testing {

// Short waits, so that a test of a silent peer or a held lock takes no real launch's seconds.
inline constexpr platform::os::InstanceLimits kShortInstanceLimits{.claim = std::chrono::milliseconds(800),
                                                                   .confirm = std::chrono::seconds(2),
                                                                   .peer = std::chrono::milliseconds(300),
                                                                   .max_peers = 32};

// The launches a running program heard.
class HeardLaunches {
 public:
  void add(platform::os::Launch launch) {
    std::lock_guard lock(mutex_);
    launches_.push_back(std::move(launch));
    changed_.notify_all();
  }
  // The next launch heard, waiting up to 20 s for it.
  std::optional<platform::os::Launch> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !launches_.empty(); }))
      return std::nullopt;
    platform::os::Launch launch = std::move(launches_.front());
    launches_.pop_front();
    return launch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<platform::os::Launch> launches_;
};

}  // namespace tessel::testing
