// A program the Windows tests start. Built as the stand-in taskkill (TESSEL_STAND_IN_TASKKILL) it
// writes its command line, exactly as it was handed over, to the file named by TESSEL_TASKKILL_RECORD.
// Otherwise its first argument says what to do:
//   exit N      ends with the 32-bit exit code N
//   sleep MS    ends with 0 after MS milliseconds
//   reset H     resets the event whose handle is H in its parent, were it inherited
//   kill-tree P writes what kill_tree(P) answered ("ok" or its error) to TESSEL_CHILD_RECORD
//   claim ID    claims the single instance ID with its further arguments: ends with 0 when it handed
//               them to the running program, 1 when it became the running program, 2 on an error
//   otherwise   writes how it was started to the file named by TESSEL_CHILD_RECORD, as UTF-8 lines
//               "arg={argument}", "cwd={folder}", "home={CORVANE_TESSEL_HOME}", "homes={how many
//               variables of that name}", "stdin={bytes read}", then "out" to its standard output and
//               "err" to its standard error

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/instance.h"
#include "platform/os/process.h"
#include "platform/os/windows/system_windows.h"
#include "platform/update/updater.h"

namespace {

using platform::windows::narrow;

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  return n ? std::wstring(buffer, n) : L"";
}

// Written beside and renamed over, so a reader never sees half of it.
void write_record(const std::wstring& file, const std::string& text) {
  std::filesystem::path path(file), temporary(file + L".tmp");
  std::ofstream(temporary, std::ios::binary) << text;
  ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

[[maybe_unused]] int record(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += "arg=" + arg + "\n";
  text += "cwd=" + narrow(std::filesystem::current_path().native()) + "\n";
  text += "home=" + narrow(variable(L"CORVANE_TESSEL_HOME")) + "\n";
  int homes = 0;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1)
      homes += ::CompareStringOrdinal(e, 20, L"CORVANE_TESSEL_HOME=", 20, TRUE) == CSTR_EQUAL;
    ::FreeEnvironmentStringsW(block);
  }
  text += "homes=" + std::to_string(homes) + "\n";
  char buffer[64];
  DWORD read = 0;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  bool ok =
      input && input != INVALID_HANDLE_VALUE && ::ReadFile(input, buffer, sizeof buffer, &read, nullptr);
  text += "stdin=" + (ok ? std::to_string(read) : std::string("none")) + "\n";
  write_record(variable(L"TESSEL_CHILD_RECORD"), text);
  DWORD written;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "out\n", 4, &written, nullptr);
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err\n", 4, &written, nullptr);
  return 0;
}

}  // namespace

int main() {
#ifdef TESSEL_STAND_IN_TASKKILL
  write_record(variable(L"TESSEL_TASKKILL_RECORD"), narrow(::GetCommandLineW()));
  return 0;
#else
  auto args = platform::updater::current_arguments();
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "exit" && args.size() == 2) ::ExitProcess(static_cast<UINT>(std::stoull(args[1])));
  if (mode == "sleep" && args.size() == 2) {
    ::Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (mode == "reset" && args.size() == 2) {
    ::ResetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(args[1]))));
    return 0;
  }
  if (mode == "kill-tree" && args.size() == 2) {
    auto killed = platform::kill_tree(static_cast<std::uint32_t>(std::stoul(args[1])));
    write_record(variable(L"TESSEL_CHILD_RECORD"), killed ? "ok" : killed.error());
    return 0;
  }
  if (mode == "claim" && args.size() >= 2) {
    platform::os::Launch launch{{args.begin() + 2, args.end()},
                                narrow(std::filesystem::current_path().native())};
    auto claim = platform::os::claim_instance(args[1], launch);
    if (!claim) return 2;
    return claim->forwarded() ? 0 : 1;
  }
  return record(args);
#endif
}
