// The autostart entry as the desktop reads it: desktop-file-validate accepts it and GLib's launcher
// (the one GNOME's and XFCE's sessions use) starts the program with exactly "--hidden", wherever the
// program lies.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/os/linux/xdg.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// Runs a command line and answers its exit status and its output (stdout and stderr).
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "couldn't run " + command};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(AutostartEntryOnTheDesktop, ValidatesAndGLibStartsTheProgramWithHiddenWhereverItLies) {
  const char* folders[] = {"plain",     "a b",         "100%",          "%u %f field codes", "q\"uote",
                           "$HOME `x`", "back\\slash", "ü;&|<>*?#()~'", "tab\there"};
  fs::path dir = fs::temp_directory_path() / ("tessel-desktop-entry-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::vector<fs::path> entries;
  std::string files;
  for (std::size_t i = 0; i < std::size(folders); ++i) {
    fs::path program = dir / folders[i] / "corvane-tessel";
    fs::create_directories(program.parent_path());
    // Records its arguments, NUL-separated, then marks that it has run.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$RECORD\"\n: > \"$RECORD.done\"\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::path entry = dir / "autostart" / ("case-" + std::to_string(i) + ".desktop");
    ASSERT_TRUE(platform::xdg::enable_autostart(entry, "Corvane Tessel", program).ok());
    entries.push_back(entry);
    files += " " + shell_quote(entry.string());
  }

  auto [validated, complaints] = run("desktop-file-validate" + files);
  EXPECT_EQ(validated, 0) << complaints;
  EXPECT_EQ(complaints, "");

  auto [launched, output] =
      run("/usr/bin/python3 " +
          shell_quote(TESSEL_SOURCE_DIR "/tests/integration/launch_desktop_entries.py") + files);
  ASSERT_EQ(launched, 0) << output;
  auto results = nlohmann::json::parse(output);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(folders[i]);
    const auto& result = results.at(entries[i].string());
    ASSERT_TRUE(result.contains("args")) << result.dump();
    auto args = result["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), 2u) << result.dump();
    EXPECT_EQ(args[0], (dir / folders[i] / "corvane-tessel").string());
    EXPECT_EQ(args[1], "--hidden");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::testing
