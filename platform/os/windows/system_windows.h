#pragma once
// What every Windows file of the platform layer needs: texts between UTF-8 (the program's) and UTF-16
// (the system's), the system's own error texts, its own folder, and kernel handles that close
// themselves.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace platform::windows {

// Bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's message for an error code, as "{message} (os error {code})".
std::string error_text(DWORD code);
std::string last_error_text();

// The system folder (System32). The system's own programs are run from it by full path: a bare name
// is looked for in this program's folder and the working folder first, where anyone may have put one.
std::filesystem::path system_folder();

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::windows
