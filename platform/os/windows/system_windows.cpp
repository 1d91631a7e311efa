/*
 * Converts text between the program's UTF-8 and the system's UTF-16 with the Win32 conversion
 * calls, and turns system error codes into one-line text. error_text relies on narrow for its
 * message, and system_folder asks the system for its folder, falling back to a fixed path.
 */
#include "platform/os/windows/system_windows.h"

#include <climits>

namespace platform::windows {

std::wstring widen(std::string_view utf8) {
  // Empty input, and input too long for the int the calls take, give an empty string. The first
  // call only measures; it returns 0 on failure, which also yields an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message(buffer ? buffer : L"", n);
  if (buffer) ::LocalFree(buffer);
  // The system's messages end in a line break, and trimming it keeps the result on one line, e.g.
  // "<message> (os error 5)" for code 5.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) message = L"unknown error";
  return narrow(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
  return error_text(::GetLastError());
}

std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  // 0 means the call failed, and a result of MAX_PATH or more is the size it would need rather
  // than a path it wrote.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace platform::windows
