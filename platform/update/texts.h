#pragma once
// How the updater's messages write bounds: "30 s", "300 ms", "1 MiB", "4 KiB", "1000 bytes".

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/runtime.h"

namespace platform::updater {

inline std::string seconds_text(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

inline std::string size_text(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace platform::updater
