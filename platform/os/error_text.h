#pragma once
// How the program words an error the system reported: "{message} (os error {code})", with the code
// the system gave (errno on Linux), so that logs name it the same way whichever call failed.

#include <string>
#include <system_error>

namespace platform::os {

inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// An errno value.
inline std::string errno_text(int code) {
  return os_error_text(std::error_code(code, std::generic_category()));
}

}  // namespace platform::os
