// The daemon's home, command and files as the program's logic finds them on Windows: the known
// variables and folders, "node.exe" beside the program, verbatim paths made plain, UTF-16 names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>

#include "platform/os/files.h"
#include "src/daemon.h"
#include "src/log.h"
#include "tests/windows/support/windows_test_support.h"

namespace tessel::windows_test {
namespace {

using platform::os::path_text;

// One way of finding the home. Each variable is set, or removed when it is nullopt, for the length
// of the test.
struct HomeCase {
  const char* name;
  std::optional<std::wstring> home, local, profile;
  std::wstring expected;  // empty: the known folder LocalAppData joined with Corvane\Ostrel
};

// Prints the parameter as its case name, so failures are reported by name.
void PrintTo(const HomeCase& c, std::ostream* out) {
  *out << c.name;
}

class HomeTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeTest, ComesFromTheEnvironmentOrTheKnownFolder) {
  const auto& c = GetParam();
  // The home variable wins. Otherwise LOCALAPPDATA is used, then USERPROFILE with AppData\Local,
  // each joined with the app's two subfolders. With none of them set, the known folder is used.
  ScopedEnv home(L"CORVANE_TESSEL_HOME", c.home), local(L"LOCALAPPDATA", c.local),
      profile(L"USERPROFILE", c.profile);
  auto expected = c.expected.empty() ? *platform::os::local_data_dir() / L"Corvane" / L"Ostrel"
                                     : std::filesystem::path(c.expected);
  EXPECT_EQ(daemon_home().native(), expected.native());
}

INSTANTIATE_TEST_SUITE_P(
    Variables, HomeTest,
    ::testing::Values(HomeCase{"HomeVariable", L"D:\\t\u00e9ssel", L"C:\\local", L"C:\\Users\\x",
                               L"D:\\t\u00e9ssel"},
                      HomeCase{"LocalAppData", std::nullopt, L"C:\\Users\\\u00e5sa\\AppData\\Local",
                               L"C:\\Users\\x", L"C:\\Users\\\u00e5sa\\AppData\\Local\\Corvane\\Ostrel"},
                      HomeCase{"UserProfile", std::nullopt, std::nullopt, L"C:\\Users\\x",
                               L"C:\\Users\\x\\AppData\\Local\\Corvane\\Ostrel"},
                      HomeCase{"KnownFolder", std::nullopt, std::nullopt, std::nullopt, L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HomeVariableTest, AnEmptyValueIsTheEmptyPath) {
  ScopedEnv home(L"CORVANE_TESSEL_HOME", L"");
  // An empty home variable is taken as given, as the empty path, rather than falling through to
  // the other sources.
  EXPECT_TRUE(daemon_home().empty());
}

struct PlainCase {
  const char* name;
  std::wstring path, plain;
};

void PrintTo(const PlainCase& c, std::ostream* out) {
  *out << c.name;
}

class PlainPathTest : public ::testing::TestWithParam<PlainCase> {};

// Only the verbatim prefix before a drive letter is removed. A verbatim network path, a device
// path, a plain path and a relative path come back unchanged. The prefix alone leaves the empty
// path, and a lone surrogate stays untouched.
TEST_P(PlainPathTest, DropsTheVerbatimPrefixOfADrivePathOnly) {
  EXPECT_EQ(daemon::plain_path(GetParam().path).native(), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlainPathTest,
    ::testing::Values(
        PlainCase{"VerbatimDrive", L"\\\\?\\C:\\Apps\\tessel\\tessel.mjs", L"C:\\Apps\\tessel\\tessel.mjs"},
        PlainCase{"VerbatimNetworkPath", L"\\\\?\\UNC\\server\\share\\t.mjs",
                  L"\\\\?\\UNC\\server\\share\\t.mjs"},
        PlainCase{"VerbatimNonAscii", L"\\\\?\\C:\\\u00c5r\\\u03a9.mjs", L"C:\\\u00c5r\\\u03a9.mjs"},
        PlainCase{"VerbatimLoneSurrogate",
                  L"\\\\?\\C:\\a\xd800"
                  L"b\\t.mjs",
                  L"C:\\a\xd800"
                  L"b\\t.mjs"},
        PlainCase{"PrefixAlone", L"\\\\?\\", L""}, PlainCase{"Plain", L"C:\\Apps\\t.mjs", L"C:\\Apps\\t.mjs"},
        PlainCase{"DevicePath", L"\\\\.\\C:\\t.mjs", L"\\\\.\\C:\\t.mjs"},
        PlainCase{"Relative", L"tessel\\t.mjs", L"tessel\\t.mjs"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both override variables are removed for each test, so the machine's own values can't change the
// command.
class CommandTest : public ::testing::Test {
 protected:
  ScopedEnv node_{L"CORVANE_TESSEL_NODE", std::nullopt};
  ScopedEnv entry_{L"CORVANE_TESSEL_ENTRY", std::nullopt};
  std::filesystem::path home_ = L"C:\\Users\\\u00e5sa\\AppData\\Local\\Corvane\\Ostrel";
};

TEST_F(CommandTest, RunsNodeExeBesideTheProgramOnTheScriptInTheResourceFolder) {
  // The resource folder comes in verbatim, and the script path in the arguments comes out plain.
  auto command = daemon::daemon_command(home_, std::filesystem::path(L"\\\\?\\C:\\Program Files\\X"));
  ASSERT_TRUE(command.ok()) << command.error();
  // The runtime is the node.exe in the folder of the running program.
  EXPECT_EQ(command->program, path_text(programs_folder() / L"node.exe"));
  EXPECT_EQ(command->args,
            (std::vector<std::string>{"C:\\Program Files\\X\\tessel\\tessel.mjs", "daemon", "--home",
                                      "C:\\Users\\\u00e5sa\\AppData\\Local\\Corvane\\Ostrel", "--launched-by",
                                      "desktop"}));
  // The daemon runs in the script's folder.
  ASSERT_TRUE(command->current_dir);
  EXPECT_EQ(command->current_dir->native(), L"C:\\Program Files\\X\\tessel");
}

TEST_F(CommandTest, TheVariablesNameTheRuntimeAndTheScript) {
  // Each variable replaces its default. The runtime path loses its verbatim prefix, and the
  // working folder is the script's folder.
  ScopedEnv node(L"CORVANE_TESSEL_NODE", L"\\\\?\\D:\\n\u00f6de\\node.exe");
  ScopedEnv entry(L"CORVANE_TESSEL_ENTRY", L"D:\\d\u00e6mon\\main.mjs");
  auto command = daemon::daemon_command(home_, std::nullopt);
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->program, "D:\\n\u00f6de\\node.exe");
  EXPECT_EQ(command->args.front(), "D:\\d\u00e6mon\\main.mjs");
  EXPECT_EQ(command->current_dir->native(), L"D:\\d\u00e6mon");
}

TEST_F(CommandTest, AScriptWithoutAFolderRunsInTheCurrentOne) {
  // A bare file name gives no folder, so no working folder is set.
  ScopedEnv entry(L"CORVANE_TESSEL_ENTRY", L"main.mjs");
  auto command = daemon::daemon_command(home_, std::nullopt);
  ASSERT_TRUE(command.ok());
  EXPECT_FALSE(command->current_dir);
}

TEST_F(CommandTest, WithoutAResourceFolderOrScriptThereIsNoCommand) {
  // With neither a resource folder nor the script variable, there is nothing to run, and the error
  // names the missing script.
  auto command = daemon::daemon_command(home_, std::nullopt);
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error(), "couldn't find Tessel's daemon (tessel.mjs)");
}

TEST(DaemonFilesTest, TheTokenIsReadThroughItsUtf16Name) {
  TempFolder folder;
  auto home = folder.path() / L"h\u00f6me \u03a9";
  std::filesystem::create_directories(home);
  // Whitespace around the token, a leading space and the CRLF here, is trimmed.
  std::ofstream(home / L"token", std::ios::binary) << " secret\r\n";
  auto token = daemon::read_token(home);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(*token, "secret");

  // A missing folder and a folder in the token's place both fail with the read prefix and end with
  // the system's code.
  auto missing = daemon::read_token(folder.path() / L"nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), ::testing::StartsWith("couldn't read Tessel's token: "));
  EXPECT_THAT(missing.error(), ::testing::EndsWith("(os error 3)"));

  std::filesystem::create_directories(home / L"folder" / L"token");
  auto folder_token = daemon::read_token(home / L"folder");
  ASSERT_FALSE(folder_token.ok());
  EXPECT_THAT(folder_token.error(), ::testing::EndsWith("(os error 5)"));
}

TEST(DaemonFilesTest, LogLinesAreAppendedUnderAUtf16Name) {
  TempFolder folder;
  // The parent folder doesn't exist yet, and appending creates it. Each line holds digits, the
  // bracketed source and the text, with UTF-8 kept.
  auto log = folder.path() / L"h\u00f6me" / L"daemon.log";
  append_log_line(log, "app", "first");
  append_log_line(log, "app", "second \u03a9");
  auto text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ \\[app\\] first\n[0-9]+ \\[app\\] second \u03a9\n")))
      << text;
}

}  // namespace
}  // namespace tessel::windows_test
