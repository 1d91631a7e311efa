#pragma once

#include <string>

#include "src/updates.h"

namespace tessel::testing {

// A pending update that exists only in memory: installing it fails.
inline updates::PendingUpdate pending_update_of(std::string version) {
  updates::PendingUpdate pending;
  pending.update.version = std::move(version);
  return pending;
}

}  // namespace tessel::testing
