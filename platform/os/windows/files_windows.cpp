/*
 * Windows file helpers: known folders through SHGetKnownFolderPath, environment values read into a
 * growing buffer, and a whole-file read capped at a byte limit. local_data_dir drops the
 * known-folder error, while roaming_data_dir passes it on with context.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/os/files.h"
#include "platform/os/windows/system_windows.h"

namespace platform::os {

namespace {

// The text is copied out and path freed with CoTaskMemFree whatever the result, and a failing
// HRESULT is reported with its system text.
Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::wstring text = SUCCEEDED(result) && path ? path : L"";
  ::CoTaskMemFree(path);
  if (FAILED(result)) return err(windows::error_text(static_cast<DWORD>(result)));
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> env_path(const char* name) {
  std::wstring wide_name = windows::widen(name);
  std::wstring value(256, L'\0');
  // Loops until the value fits: when the buffer is too small, GetEnvironmentVariableW returns the
  // size it needs with the terminator; on success it returns the length without it. Example: a
  // 300-character value returns 301 into 256 slots, the buffer grows to 301, and the next call
  // returns 300.
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::filesystem::path();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

std::string path_text(const std::filesystem::path& path) {
  return windows::narrow(path.native());
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  // The sharing flags let other programs keep writing, renaming or deleting the file while it is
  // read.
  windows::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return err(windows::last_error_text());
  std::string text;
  char buffer[4096];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return err(windows::last_error_text());
    if (n == 0) return text;
    text.append(buffer, n);
    // The limit is checked after each chunk of up to 4096 bytes, so a file of exactly limit bytes
    // is read whole, and any longer file fails.
    if (text.size() > limit) return err("the file is longer than " + std::to_string(limit) + " bytes");
  }
}

std::optional<std::filesystem::path> local_data_dir() {
  auto folder = known_folder(FOLDERID_LocalAppData);
  if (!folder) return std::nullopt;
  return *folder;
}

Result<std::filesystem::path> roaming_data_dir() {
  auto folder = known_folder(FOLDERID_RoamingAppData);
  if (!folder) return err("couldn't find the roaming application-data folder: " + folder.error());
  return *folder;
}

}  // namespace platform::os
