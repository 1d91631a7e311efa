// ICU as Windows has it: icu.dll, shipped with Windows 10 version 1903 and later, loaded when the first
// international name is met and only from the system folder, so a copy planted beside the program or in
// the working folder is never taken. Its C API carries no version suffix. Windows' own IdnToAscii is no
// fallback: it maps transitionally ("faß.de" becomes "fass.de"), which sends such names to another host.

#include <windows.h>

#include "platform/formats/icu.h"
#include "platform/formats/url.h"

namespace platform::url::icu {
namespace {

template <class F>
bool resolve(HMODULE dll, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
  return function != nullptr;
}

Result<Functions> load() {
  HMODULE dll = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) return err(std::string(failure::no_icu));
  Functions found{};
  if (!resolve(dll, "uidna_openUTS46", found.open_uts46) ||
      !resolve(dll, "uidna_nameToASCII_UTF8", found.name_to_ascii) ||
      !resolve(dll, "uidna_nameToUnicodeUTF8", found.name_to_unicode)) {
    ::FreeLibrary(dll);
    return err(std::string(failure::no_icu));  // an older one, without UTS #46
  }
  return found;  // the library stays loaded for the program's life
}

}  // namespace

Result<const Functions*> functions() {
  static const Result<Functions> loaded = load();
  if (!loaded) return err(loaded.error());
  return &*loaded;
}

}  // namespace platform::url::icu
