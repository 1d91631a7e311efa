#pragma once
// Starting the program with the user's session, with the one argument "--hidden". On Windows it is
// the value named after the product under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, which
// Explorer skips when the user turned it off there; elsewhere the XDG autostart entry named after the
// identifier.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace platform::os {

struct AutostartEntry {
  std::string identifier;  // names the XDG entry's file
  std::string name;        // the product's name: the Run value's name, the XDG entry's Name
  std::filesystem::path executable;  // needed to register it only
};

// Registered, and not turned off by the user; an entry that can't be read is an error.
Result<bool> autostart_enabled(const AutostartEntry& entry);
// Registers the program (replacing an entry of the same name) and clears a user's turning it off.
Status enable_autostart(const AutostartEntry& entry);
// Removes the entry; a missing entry is success.
Status disable_autostart(const AutostartEntry& entry);

}  // namespace platform::os
