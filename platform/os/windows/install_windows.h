#pragma once
// How an update's installer is started on Windows (exposed for tests of the command lines).

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/update/updater.h"

namespace platform::updater {

// A Windows Installer package (a compound file), as opposed to a setup program.
bool is_msi(std::span<const std::uint8_t> package);

struct InstallerCommand {
  std::filesystem::path file;  // what the shell starts
  std::wstring parameters;
  bool operator==(const InstallerCommand&) const = default;
};

// Windows Installer packages run through the system's msiexec; a setup program runs itself. The
// install mode: "passive" (progress only), "quiet" (nothing shown), "basicUi". With `update.relaunch`
// the installer is told to start the program again with `arguments` once it has finished.
InstallerCommand installer_command(const Update& update, const std::filesystem::path& installer, bool msi,
                                   const std::vector<std::string>& arguments);

}  // namespace platform::updater
