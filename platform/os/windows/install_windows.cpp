// Installing on Windows: the package is an installer, an NSIS setup program or a Windows Installer
// package. It is written to the user's temporary folder and started through the shell (which asks for
// elevation when the installer wants it), in the configured install mode; the caller ends the program
// once it has started.

#include "platform/os/windows/install_windows.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <fstream>

#include "platform/os/windows/command_line_windows.h"
#include "platform/os/windows/system_windows.h"

namespace platform::updater {

namespace {

// A value inside the quotes of a Windows Installer property: quotes are doubled.
std::wstring property_value(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'"') out += L'"';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

bool is_msi(std::span<const std::uint8_t> package) {
  static constexpr std::uint8_t kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return package.size() >= sizeof kCompoundFile &&
         std::equal(std::begin(kCompoundFile), std::end(kCompoundFile), package.begin());
}

InstallerCommand installer_command(const Update& update, const std::filesystem::path& installer, bool msi,
                                   const std::vector<std::string>& arguments) {
  const auto& mode = update.settings.install_mode;
  std::vector<std::wstring> relaunch_args;
  for (const auto& argument : arguments) relaunch_args.push_back(windows::widen(argument));
  const std::wstring relaunch_line = windows::join_arguments(relaunch_args);
  InstallerCommand command;
  if (msi) {
    command.file = windows::system_folder() / L"msiexec.exe";
    // Passing the package as `/i` makes msiexec install it; the mode flags and relaunch properties
    // below follow it.
    command.parameters = L"/i \"" + installer.native() + L"\"";  // a path holds no quotes
    // At most one mode flag is added; a mode other than these three adds none, so the package's
    // default UI is used.
    if (mode == "passive") command.parameters += L" /passive";
    if (mode == "quiet") command.parameters += L" /quiet";
    if (mode == "basicUi") command.parameters += L" /qb";
    // For example, the arguments `--a "b c"` become `LAUNCHAPPARGS=` followed by the joined line
    // wrapped in quotes, with each inner quote doubled.
    if (update.relaunch)
      command.parameters += L" AUTOLAUNCHAPP=True LAUNCHAPPARGS=" + property_value(relaunch_line);
  } else {
    command.file = installer;
    std::vector<std::wstring> flags;
    if (mode == "passive") flags.push_back(L"/P");
    if (mode == "quiet") flags.push_back(L"/S");
    if (update.relaunch) flags.insert(flags.end(), {L"/R", L"/ARGS"});
    // Flags are joined with single spaces and no leading space: "quiet" with relaunch gives `/S /R
    // /ARGS`.
    for (const auto& flag : flags) command.parameters += (command.parameters.empty() ? L"" : L" ") + flag;
    // The relaunch arguments follow `/ARGS`; with none, the line ends at `/ARGS`.
    if (update.relaunch && !relaunch_line.empty()) command.parameters += L" " + relaunch_line;
  }
  return command;
}

Status check_package(std::span<const std::uint8_t> package) {
  // Setup programs start with "MZ"; either that or the compound-file signature lets the package
  // through.
  const bool program = package.size() >= 2 && package[0] == 'M' && package[1] == 'Z';
  if (!is_msi(package) && !program)
    return err(
        "the update package is not an installer: neither a setup program nor a Windows Installer package");
  return {};
}

Status install(const Update& update, std::span<const std::uint8_t> package, const InstallTarget& target) {
  const bool msi = is_msi(package);
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return err("couldn't find the temporary folder: " + ec.message());
  // The extension follows the kind detected above, and a second download of the same version
  // overwrites the earlier file.
  auto path =
      folder / windows::widen("corvane-tessel-" + update.version + (msi ? "-setup.msi" : "-setup.exe"));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    // A failed open also fails here, because the stream stays in a bad state; the file is closed
    // at the end of this block, before the installer is started.
    if (!out.flush()) return err("couldn't write the installer " + windows::narrow(path.native()));
  }
  auto command = installer_command(update, path, msi, target.arguments);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  // NOASYNC makes ShellExecuteExW return only once the start has finished, which matters because
  // the caller ends the program next; NO_UI keeps failures out of dialogs and in the returned
  // error.
  run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"open";
  run.lpFile = command.file.c_str();
  run.lpParameters = command.parameters.c_str();
  run.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&run)) return err("couldn't start the installer: " + windows::last_error_text());
  return {};
}

std::vector<std::string> current_arguments() {
  std::vector<std::string> args;
  int count = 0;
  // If parsing fails the list stays empty, so a relaunch gets no arguments; element 0, the program
  // itself, is skipped.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(windows::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace platform::updater
