// What the process layer says the same way on every system.

#include "platform/os/process.h"

namespace platform {

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  return "signal " + std::to_string(signal);
}

}  // namespace platform
