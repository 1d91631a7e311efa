#pragma once
// Waiting in real time for something another thread or process does: the condition is asked again every
// `step` until it holds or `limit` has passed, and asked once more at the end so a late change still counts.

#include <chrono>
#include <functional>
#include <thread>

namespace tessel::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace tessel::testing
