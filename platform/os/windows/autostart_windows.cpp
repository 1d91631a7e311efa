// The Run value under HKEY_CURRENT_USER. Explorer keeps a user's "turned off" beside it, under
// ...\Explorer\StartupApproved\Run: a binary value whose first byte is odd when the entry is off.

#include <windows.h>

#include <optional>
#include <vector>

#include "platform/os/autostart.h"
#include "platform/os/windows/command_line_windows.h"
#include "platform/os/windows/system_windows.h"

namespace platform::os {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::string key_error(const char* what, LSTATUS status) {
  return std::string("couldn't ") + what + " HKEY_CURRENT_USER\\" + windows::narrow(kRunKey) + ": " +
         windows::error_text(static_cast<DWORD>(status));
}

// Explorer's record for the value; none when there is none (or it can't be read, which Explorer
// treats the same way).
std::optional<std::vector<BYTE>> approval(const std::wstring& name) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr,
                     &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<BYTE> data(size);
  if (::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, data.data(),
                     &size) != ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

}  // namespace

Result<bool> autostart_enabled(const AutostartEntry& entry) {
  const std::wstring name = windows::widen(entry.name);
  LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(),
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return err(key_error("read", status));
  auto approved = approval(name);
  return !approved || approved->empty() || ((*approved)[0] & 1) == 0;
}

Status enable_autostart(const AutostartEntry& entry) {
  const std::wstring name = windows::widen(entry.name);
  const std::wstring program = windows::quote_program(entry.executable.native());
  if (program.empty()) return err(key_error("write", ERROR_INVALID_NAME));
  const std::wstring command = program + L" --hidden";
  HKEY key = nullptr;
  LSTATUS status =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return err(key_error("write", status));
  status = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return err(key_error("write", status));
  // The user turned it on here, so whatever they once turned off in Explorer no longer holds.
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str());
  return {};
}

Status disable_autostart(const AutostartEntry& entry) {
  const std::wstring name = windows::widen(entry.name);
  LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return err(key_error("write", status));
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str());
  return {};
}

}  // namespace platform::os
