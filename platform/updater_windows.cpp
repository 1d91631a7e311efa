// Installing on Windows: the package is an installer (NSIS setup program or Windows Installer
// package). It is written to the temporary folder and started through the shell in the configured
// install mode; the caller ends the program once it has started. Not built on Linux.
#ifdef _WIN32

#include <shellapi.h>
#include <windows.h>

#include <fstream>

#include "platform/updater.h"

namespace platform::updater {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures the length in wide characters,
// the second fills a string of exactly that size.
std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Quotes one argument so the command line keeps it whole even when it holds spaces.
std::wstring quoted(const std::wstring& arg) {
  return L"\"" + arg + L"\"";
}

// True only when the package is at least eight bytes long and begins with kCompoundFile.
bool is_msi(std::span<const std::uint8_t> package) {
  static constexpr std::uint8_t kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return package.size() >= 8 &&
         std::equal(std::begin(kCompoundFile), std::end(kCompoundFile), package.begin());
}

}  // namespace

Status check_package(std::span<const std::uint8_t> package) {
  // A setup program is recognized by its first two bytes, 'M' then 'Z'.
  const bool executable = package.size() >= 2 && package[0] == 'M' && package[1] == 'Z';
  if (!is_msi(package) && !executable)
    return err(
        "the update package is not an installer: neither a setup program nor a Windows Installer package");
  return {};
}

Status install(const Update& update, std::span<const std::uint8_t> package, const InstallTarget& target) {
  const bool msi = is_msi(package);
  auto path = std::filesystem::temp_directory_path() /
              ("corvane-tessel-" + update.version + (msi ? "-setup.msi" : "-setup.exe"));
  {
    // The inner scope closes the file before the shell starts it; trunc replaces an earlier file
    // of the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    if (!out.flush()) return err("couldn't write the installer " + path.string());
  }
  std::wstring args;
  // Each argument is converted and quoted, then joined with single spaces: a and b c become "a" "b
  // c".
  for (const auto& a : target.arguments) args += (args.empty() ? L"" : L" ") + quoted(widen(a));
  std::wstring file, params;
  const bool passive = update.settings.install_mode == "passive";
  const bool quiet = update.settings.install_mode == "quiet";
  if (msi) {
    file = L"msiexec.exe";
    // An install mode other than passive or quiet adds no switch, here or for the setup program
    // below.
    params = L"/i " + quoted(path.wstring()) + (passive ? L" /passive" : quiet ? L" /quiet" : L"");
    if (update.relaunch) params += L" AUTOLAUNCHAPP=True LAUNCHAPPARGS=" + quoted(args);
  } else {
    file = path.wstring();
    params = passive ? L"/P" : quiet ? L"/S" : L"";
    if (update.relaunch) params += L" /R /ARGS " + args;
  }
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(), params.c_str(), nullptr, SW_SHOW));
  // ShellExecuteW returns a value above 32 on success; a smaller one is an error code, reported in
  // the message.
  if (result <= 32) return err("couldn't start the installer (" + std::to_string(result) + ")");
  return {};
}

std::vector<std::string> current_arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  // Starts at 1 to leave out argv[0], the program's own path.
  for (int i = 1; i < count; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    // With a length of -1 the measured size includes the terminating NUL, which the string leaves
    // out.
    std::string arg(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  LocalFree(argv);
  return args;
}

}  // namespace platform::updater

#endif
