#include "platform/os/thread_name.h"

#include <windows.h>

#include <string>

namespace platform::os {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came with Windows 10 1607; older systems (and some wine versions) lack it, so it
// is looked up rather than linked.
SetDescription set_description() {
  static const SetDescription function = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  return function;
}

}  // namespace

void name_this_thread(std::string_view name) {
  auto set = set_description();
  if (!set) return;
  int size = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace platform::os
