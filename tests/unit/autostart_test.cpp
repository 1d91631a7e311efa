/*
 * Tests the Linux desktop-entry side of starting with the session. The text that autostart_entry
 * writes is parsed back with parse_desktop_entry, and its Exec value is split by split_exec, the
 * test's own reading of Exec quoting, so a quoting mistake on either side shows as a mismatch. A
 * fixture gives each file test its own temporary folder, where the entry is enabled, queried and
 * disabled. The last test checks which folder config_home picks from the environment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/os/linux/xdg.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Splits an Exec value as a desktop session does: double-quoted arguments with backslash escapes
// (\", \`, \$, \\) and "%%" for a literal percent sign.
std::vector<std::string> split_exec(const std::string& exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Runs of spaces between arguments are skipped, so no empty unquoted argument is ever produced.
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = exec[i] == '"';
    // The opening quote is not part of the argument.
    if (quoted) ++i;
    for (; i < exec.size(); ++i) {
      char c = exec[i];
      // The closing quote ends the argument and is stepped past; a character right after it starts
      // a new argument on the outer loop's next pass.
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      // Inside quotes a backslash takes the next character literally, so \" gives a quote; a
      // backslash in the last position is kept as itself.
      if (quoted && c == '\\' && i + 1 < exec.size()) c = exec[++i];
      // A doubled percent gives one, for example "50%%" reads as "50%"; a single % is kept.
      if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
      arg += c;
    }
    args.push_back(arg);
  }
  return args;
}

using tessel::testing::read_file;

class AutostartFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so parallel runs and separate tests
    // never share one; anything an earlier run left behind is removed first.
    dir = fs::temp_directory_path() / ("tessel-autostart-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The entry sits two levels down, so its autostart folder does not exist until
    // enable_autostart creates it.
    entry = dir / "autostart" / "app.corvane.tessel.desktop";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, entry;
};

}  // namespace

TEST(DesktopEntry, ExecLineReadsBackAsTheExecutableAndHidden) {
  for (std::string path :
       {"/opt/tessel/corvane-tessel", "/home/a b/Corvane Tessel/run", "/tmp/q\"uote", "/tmp/$HOME/`x`",
        "/tmp/back\\slash", "/tmp/100%/%u", "/tmp/new\nline", "/tmp/ü;&|<>*?#()~'"}) {
    SCOPED_TRACE(path);
    auto keys = xdg::parse_desktop_entry(xdg::autostart_entry("Corvane Tessel", path));
    ASSERT_TRUE(keys);
    auto args = split_exec(keys->at("Exec"));
    // A path holding a percent sign is expected behind an env prefix, so that first argument is
    // checked and dropped before the rest is compared.
    if (path.find('%') != std::string::npos) {
      ASSERT_FALSE(args.empty());
      EXPECT_EQ(args.front(), "env") << "the program is no field-code-free path, so env runs it";
      args.erase(args.begin());
    }
    // Every path must come back unchanged as the first argument, followed by --hidden.
    EXPECT_EQ(args, (std::vector<std::string>{path, "--hidden"}));
    EXPECT_EQ(keys->at("Type"), "Application");
    EXPECT_EQ(keys->at("Name"), "Corvane Tessel");
  }
}

TEST(DesktopEntry, ExecValueIsEscapedTwice) {
  // Quoting doubles the backslash, the file format doubles it again.
  EXPECT_EQ(xdg::quote_exec_argument("/a b/c\\d"), "\"/a b/c\\\\d\"");
  EXPECT_NE(xdg::autostart_entry("T", "/a\\b").find("Exec=\"/a\\\\\\\\b\" --hidden\n"), std::string::npos);
  // A percent sign is doubled inside the quotes rather than escaped with a backslash.
  EXPECT_EQ(xdg::quote_exec_argument("50%"), "\"50%%\"");
}

TEST(DesktopEntry, ParsingReadsOnlyTheDesktopEntryGroup) {
  auto keys = xdg::parse_desktop_entry(
      "# comment\n[Other]\nHidden=true\n[Desktop Entry]\nName = Tessel\nExec=a\\sb\\\\c\n\n[Desktop Action "
      "x]\nName=X\n");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at("Name"), "Tessel");
  // The parser undoes the file format's escapes: \s becomes a space and a doubled backslash
  // becomes one.
  EXPECT_EQ(keys->at("Exec"), "a b\\c");
  // Hidden=true belongs to another group, so it must not reach the result.
  EXPECT_EQ(keys->count("Hidden"), 0u);
  // Text with no [Desktop Entry] group gives no result at all, not an empty map.
  EXPECT_FALSE(xdg::parse_desktop_entry("Name=x\n"));
}

TEST_F(AutostartFile, EnableQueryDisable) {
  // A missing file answers false, not an error.
  EXPECT_FALSE(xdg::autostart_enabled(entry).value());
  EXPECT_TRUE(xdg::disable_autostart(entry).ok()) << "a missing entry is already disabled";

  ASSERT_TRUE(xdg::enable_autostart(entry, "Corvane Tessel", "/opt/tessel/corvane-tessel").ok());
  EXPECT_TRUE(xdg::autostart_enabled(entry).value());
  EXPECT_EQ(read_file(entry), xdg::autostart_entry("Corvane Tessel", "/opt/tessel/corvane-tessel"));
  // The written entry's mode must be exactly 0644.
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  ASSERT_TRUE(xdg::enable_autostart(entry, "Corvane Tessel", "/other/place").ok())
      << "enabling again rewrites";
  EXPECT_NE(read_file(entry).find("/other/place"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";

  ASSERT_TRUE(xdg::disable_autostart(entry).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(xdg::autostart_enabled(entry).value());
}

TEST_F(AutostartFile, EntriesTheSessionSkipsCountAsDisabled) {
  fs::create_directories(entry.parent_path());
  // Hidden=true, X-GNOME-Autostart-enabled=false, text that is no entry and an empty file must
  // each query successfully and answer false.
  for (std::string text :
       {"[Desktop Entry]\nExec=x\nHidden=true\n",
        "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", "not an entry\n", ""}) {
    std::ofstream(entry) << text;
    EXPECT_FALSE(xdg::autostart_enabled(entry).value()) << text;
  }
  // The same two keys with the opposite values read as enabled.
  for (std::string text : {"[Desktop Entry]\nExec=x\nHidden=false\n",
                           "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n"}) {
    std::ofstream(entry) << text;
    EXPECT_TRUE(xdg::autostart_enabled(entry).value()) << text;
  }
}

TEST_F(AutostartFile, FailuresAreErrorTexts) {
  fs::create_directories(entry);  // a folder where the file belongs cannot be read as one
  auto query = xdg::autostart_enabled(entry);
  ASSERT_FALSE(query.ok());
  // The error names the path and ends with the system's reason for the failed read.
  EXPECT_EQ(query.error(), "couldn't read " + entry.string() + ": Is a directory");
  // A file inside makes the folder non-empty, so removing it in place of the entry fails as well.
  fs::create_directory(entry / "keep");
  EXPECT_FALSE(xdg::disable_autostart(entry).ok());
  EXPECT_FALSE(xdg::enable_autostart(entry, "T", "/x").ok());

  fs::remove_all(dir);
  fs::create_directories(dir);
  // A plain file named autostart blocks creating the folder, and the error must name that folder.
  std::ofstream(dir / "autostart") << "a file where the folder belongs";
  auto enabled = xdg::enable_autostart(entry, "T", "/x");
  ASSERT_FALSE(enabled.ok());
  // rfind with position 0 checks only that the error starts with this prefix, since the system's
  // reason after it varies.
  EXPECT_EQ(enabled.error().rfind("couldn't create " + (dir / "autostart").string() + ": ", 0), 0u)
      << enabled.error();
}

TEST(XdgPaths, ConfigHomeIgnoresARelativeValue) {
  // HOME is fixed and XDG_CONFIG_HOME starts unset, so the fallback folder is known.
  tessel::testing::ScopedEnv env({{"HOME", "/home/tester"}, {"XDG_CONFIG_HOME", std::nullopt}});

  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(xdg::config_home().value(), "/cfg");
  EXPECT_EQ(xdg::autostart_dir().value(), "/cfg/autostart");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  // A relative value is ignored and the folder falls back to HOME/.config.
  EXPECT_EQ(xdg::config_home().value(), "/home/tester/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(xdg::config_home().value(), "/home/tester/.config");
}
