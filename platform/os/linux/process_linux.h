#pragma once
// What only the Linux process layer offers: kill_tree with the way its signals are sent given.

#include <cstdint>
#include <functional>

#include "platform/result.h"

namespace platform {
// Sends one signal to one process and answers as kill(2) does.
using SignalSender = std::function<int(std::int32_t pid, int signal)>;

// kill_tree (platform/os/process.h), sending its signals through `send`; kill_tree(pid) sends them
// through kill(2). Tests pass a sender that records, so that no real signal reaches anything they did
// not start.
Status kill_tree(std::uint32_t pid, const SignalSender& send);
}  // namespace platform
