#pragma once
// Environment variables set (or, with none, unset) for one scope, the previous values put back after.
// The Windows tests keep a wide-string one of their own (tests/windows/support): the program there reads
// the Win32 environment block in UTF-16, and the C runtime's putenv removes a variable set empty.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tessel::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ScopedEnv(const std::string& name, std::optional<std::string> value) : ScopedEnv({{name, std::move(value)}}) {}
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessel::testing
