#pragma once
// What the Windows tests share: a private folder per test, environment variables set for one test,
// the programs beside the tests, and waiting for a file another process writes.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/os/process.h"
#include "tests/support/eventually.h"
#include "tests/support/test_files.h"

namespace tessel::windows_test {

// The folder the test programs lie in (the tests, test_child.exe and stand_in_taskkill.exe).
inline std::filesystem::path programs_folder() {
  return platform::current_executable()->parent_path();
}

inline std::filesystem::path test_child() {
  return programs_folder() / L"test_child.exe";
}

// A program of the system's own folder, as the system names that folder.
inline std::filesystem::path system_program(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  return std::filesystem::path(std::wstring(system, n)) / name;
}

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class TempFolder {
 public:
  TempFolder() {
    static int count = 0;
    path_ = std::filesystem::temp_directory_path() /
            (L"tessel-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, removes) an environment variable until the end of the scope. Not the shared one of
// tests/support: the program reads the Win32 block in UTF-16 here, and the tests set values empty, which
// the C runtime's putenv would remove.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32768];
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    if (n || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

using tessel::testing::read_file;

// The file's text once it exists (written by another process, renamed into place); none after 20 s.
inline std::optional<std::string> await_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!tessel::testing::eventually([&] { return std::filesystem::exists(path, ec); }, std::chrono::seconds(20),
                                   std::chrono::milliseconds(20)))
    return std::nullopt;
  return read_file(path);
}

}  // namespace tessel::windows_test
