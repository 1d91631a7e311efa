// Installing an update on Windows: which packages count as installers, the command line each install
// mode and relaunch gives, and a setup program really started through the shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/os/files.h"
#include "platform/os/windows/install_windows.h"
#include "tests/windows/support/windows_test_support.h"

namespace tessel::windows_test {
namespace {

using platform::updater::InstallerCommand;
using platform::updater::Update;

std::filesystem::path msiexec() {
  return system_program(L"msiexec.exe");
}

struct CommandCase {
  const char* name;
  bool msi;
  std::string mode;
  bool relaunch;
  std::vector<std::string> arguments;
  std::wstring parameters;
};

void PrintTo(const CommandCase& c, std::ostream* out) {
  *out << c.name;
}

class InstallerCommandTest : public ::testing::TestWithParam<CommandCase> {};

// The folder name holds a non-ASCII letter, so each expected command checks that wide text passes
// through unchanged; the ".x" ending shows that the msi flag, not the file name, decides between
// msiexec and the package itself.
const std::filesystem::path kInstaller = L"C:\\Users\\\u00e5sa\\Temp\\corvane-tessel-0.1.7-setup.x";

TEST_P(InstallerCommandTest, RunsTheInstallerInItsModeAndRelaunchesOnlyWhenAsked) {
  const auto& c = GetParam();
  Update update;
  update.settings.install_mode = c.mode;
  update.relaunch = c.relaunch;
  auto command = platform::updater::installer_command(update, kInstaller, c.msi, c.arguments);
  EXPECT_EQ(command.file, c.msi ? msiexec() : kInstaller);
  EXPECT_EQ(command.parameters, c.parameters);
}

const std::vector<std::string> kArguments = {"--hidden", "a b", "say \"hi\"", "C:\\dir\\"};

// Across these cases, passive maps to /passive or /P, quiet to /quiet or /S, and basicUi to /qb or
// nothing. Relaunch adds AUTOLAUNCHAPP=True LAUNCHAPPARGS or /R /ARGS. Without relaunch, the
// arguments never appear even when they are given.
INSTANTIATE_TEST_SUITE_P(
    Modes, InstallerCommandTest,
    ::testing::Values(
        CommandCase{"MsiPassive", true, "passive", false, kArguments,
                    L"/i \"C:\\Users\\\u00e5sa\\Temp\\corvane-tessel-0.1.7-setup.x\" /passive"},
        CommandCase{
            "MsiPassiveRelaunched", true, "passive", true, kArguments,
            L"/i \"C:\\Users\\\u00e5sa\\Temp\\corvane-tessel-0.1.7-setup.x\" /passive AUTOLAUNCHAPP=True "
            L"LAUNCHAPPARGS=\"--hidden \"\"a b\"\" \"\"say \\\"\"hi\\\"\"\"\" C:\\dir\\\""},
        CommandCase{
            "MsiRelaunchedWithoutArguments",
            true,
            "passive",
            true,
            {},
            L"/i \"C:\\Users\\\u00e5sa\\Temp\\corvane-tessel-0.1.7-setup.x\" /passive AUTOLAUNCHAPP=True "
            L"LAUNCHAPPARGS=\"\""},
        CommandCase{"MsiQuiet",
                    true,
                    "quiet",
                    false,
                    {},
                    L"/i \"C:\\Users\\\u00e5sa\\Temp\\corvane-tessel-0.1.7-setup.x\" /quiet"},
        CommandCase{"MsiBasicUi",
                    true,
                    "basicUi",
                    false,
                    {},
                    L"/i \"C:\\Users\\\u00e5sa\\Temp\\corvane-tessel-0.1.7-setup.x\" /qb"},
        CommandCase{"SetupPassive", false, "passive", false, kArguments, L"/P"},
        CommandCase{"SetupPassiveRelaunched", false, "passive", true, kArguments,
                    L"/P /R /ARGS --hidden \"a b\" \"say \\\"hi\\\"\" C:\\dir\\"},
        CommandCase{"SetupRelaunchedWithoutArguments", false, "passive", true, {}, L"/P /R /ARGS"},
        CommandCase{"SetupQuiet", false, "quiet", false, {}, L"/S"},
        CommandCase{"SetupBasicUi", false, "basicUi", false, {}, L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageTest, OnlyASetupProgramOrAWindowsInstallerPackageIsAnInstaller) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool installer, msi;
  };
  // A setup program starts with MZ, and an installer package with the 8-byte compound-file
  // signature. The same signature cut to 4 bytes, an ELF header and an empty buffer are all
  // refused.
  for (const auto& c : std::vector<Case>{
           {"SetupProgram", {'M', 'Z', 0x90, 0}, true, false},
           {"WindowsInstaller", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0}, true, true},
           {"LinuxProgram", {0x7F, 'E', 'L', 'F', 2, 1, 1}, false, false},
           {"CompoundFileCutShort", {0xD0, 0xCF, 0x11, 0xE0}, false, false},
           {"Empty", {}, false, false}}) {
    SCOPED_TRACE(c.name);
    auto checked = platform::updater::check_package(c.bytes);
    EXPECT_EQ(checked.ok(), c.installer);
    if (!checked.ok()) {
      EXPECT_EQ(
          checked.error(),
          "the update package is not an installer: neither a setup program nor a Windows Installer package");
    }
    // is_msi is checked for every case, including refused ones, so it depends on the signature
    // alone.
    EXPECT_EQ(platform::updater::is_msi(c.bytes), c.msi);
  }
}

// The package is test_child, which records how the shell started it.
TEST(InstallTest, StartsTheSetupProgramFromTheTemporaryFolderWithTheRelaunchArguments) {
  TempFolder folder;
  auto record = folder.path() / L"record";
  // test_child writes its arguments and working folder to the file this variable names, which is
  // how the test sees how the shell started it.
  ScopedEnv record_env(L"TESSEL_CHILD_RECORD", record.native());
  auto bytes = read_file(test_child());
  Update update;
  // The process id keeps the written setup file's name unique, so concurrent runs do not overwrite
  // or delete each other's file.
  update.version = "0.1.7-test." + std::to_string(::GetCurrentProcessId());
  update.settings.install_mode = "passive";
  update.relaunch = true;
  auto installed = platform::updater::install(
      update, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      {L"C:\\ignored\\corvane-tessel.exe", {"--hidden", "a b"}});
  ASSERT_TRUE(installed.ok()) << installed.error();
  auto recorded = await_file(record);
  ASSERT_TRUE(recorded) << "the installer did not start";
  // Only a prefix is compared because the cwd value that follows is not fixed. Each relaunch
  // argument arrives as its own argv entry, so "a b" was quoted correctly.
  EXPECT_THAT(*recorded, ::testing::StartsWith("arg=/P\narg=/R\narg=/ARGS\narg=--hidden\narg=a b\ncwd="));
  auto written = std::filesystem::temp_directory_path() /
                 platform::os::text_path("corvane-tessel-" + update.version + "-setup.exe");
  EXPECT_TRUE(std::filesystem::exists(written));
  std::error_code ignored;
  // The started installer may still hold its file open, so removal is retried every 50 ms for up
  // to 100 tries, about 5 s in all.
  for (int i = 0; i < 100 && !std::filesystem::remove(written, ignored); ++i)
    ::Sleep(50);  // once it has ended
}

}  // namespace
}  // namespace tessel::windows_test
