// Start with Windows through the Run value of HKEY_CURRENT_USER, and the folders and files of the
// user as the system names them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/os/autostart.h"
#include "platform/os/files.h"
#include "tests/windows/support/windows_test_support.h"

namespace tessel::windows_test {
namespace {

// Key under HKEY_CURRENT_USER where each value name is an entry and its string data the command to
// run when the user signs in.
constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Key holding a binary value per entry name. The tests set its first byte to switch an entry off
// or on as the user would.
constexpr wchar_t kApproved[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The Run value of the entry's name, or none.
std::optional<std::wstring> run_value(const wchar_t* key, const std::wstring& name) {
  // RegGetValueW takes the buffer size in bytes. It fails when the value is absent, of another
  // type, or longer than this buffer, and each of these failures reads as no value.
  wchar_t data[1024];
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

// Writes a 12-byte approval value with the given first byte and the rest zero, creating the key if
// needed.
void set_approval(const std::wstring& name, BYTE first) {
  BYTE data[12] = {first};
  HKEY key;
  ASSERT_EQ(
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kApproved, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  ::RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data, sizeof data);
  ::RegCloseKey(key);
}

class AutostartTest : public ::testing::Test {
 protected:
  // Disabling after every test leaves no Run value behind, whatever the outcome. Its error is
  // ignored because the entry may already be gone.
  void TearDown() override { (void)platform::os::disable_autostart(entry_); }
  // Tests run side by side, each under a name of its own.
  std::string test_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  platform::os::AutostartEntry entry_{"app.corvane.tessel", "Corvane Tessel \u00c5 " + test_,
                                      L"C:\\Program Files\\Corvane Tessel\\corvane-tessel.exe"};
  // The name as the registry should hold it: the display name's UTF-8 Å must arrive as the same
  // UTF-16 character. The test name is widened one char at a time, which relies on gtest test
  // names being ASCII.
  std::wstring name_ = L"Corvane Tessel \u00c5 " + std::wstring(test_.begin(), test_.end());
};

TEST_F(AutostartTest, IsSetQueriedAndRemovedAsTheRunValue) {
  // Disabling an entry that was never enabled succeeds.
  ASSERT_TRUE(platform::os::disable_autostart(entry_).ok()) << "a missing value is already off";
  auto off = platform::os::autostart_enabled(entry_);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(*off);

  ASSERT_TRUE(platform::os::enable_autostart(entry_).ok());
  EXPECT_TRUE(platform::os::autostart_enabled(entry_).value());
  // A path that contains a space is quoted in the command; the plain path below is not.
  EXPECT_EQ(run_value(kRun, name_), L"\"C:\\Program Files\\Corvane Tessel\\corvane-tessel.exe\" --hidden");

  entry_.executable = L"D:\\t\\corvane-tessel.exe";
  ASSERT_TRUE(platform::os::enable_autostart(entry_).ok()) << "enabling again replaces the command";
  EXPECT_EQ(run_value(kRun, name_), L"D:\\t\\corvane-tessel.exe --hidden");

  ASSERT_TRUE(platform::os::disable_autostart(entry_).ok());
  EXPECT_FALSE(run_value(kRun, name_));
  EXPECT_FALSE(platform::os::autostart_enabled(entry_).value());
}

TEST_F(AutostartTest, AValueTheUserTurnedOffInExplorerIsOffUntilEnabledAgain) {
  ASSERT_TRUE(platform::os::enable_autostart(entry_).ok());
  // As these pairs expect, a first byte of 3 or 7 reads as off, and a first byte of 2 or 6 reads
  // as on.
  for (auto [first, enabled] :
       std::vector<std::pair<BYTE, bool>>{{3, false}, {7, false}, {2, true}, {6, true}}) {
    SCOPED_TRACE(static_cast<int>(first));
    set_approval(name_, first);
    EXPECT_EQ(platform::os::autostart_enabled(entry_).value(), enabled);
  }
  // Enabling over an entry that was turned off deletes its approval value, so the entry reads as
  // on again.
  set_approval(name_, 3);
  ASSERT_TRUE(platform::os::enable_autostart(entry_).ok());
  EXPECT_TRUE(platform::os::autostart_enabled(entry_).value());
  DWORD size = 0;
  EXPECT_NE(::RegGetValueW(HKEY_CURRENT_USER, kApproved, name_.c_str(), RRF_RT_ANY, nullptr, nullptr, &size),
            ERROR_SUCCESS)
      << "enabling clears the user's old choice";
}

TEST_F(AutostartTest, AValueOfAnotherKindIsAnError) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // A DWORD under the entry's name is not treated as absent: the query reports an error naming the
  // key.
  DWORD number = 1;
  ::RegSetValueExW(key, name_.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), sizeof number);
  ::RegCloseKey(key);
  auto enabled = platform::os::autostart_enabled(entry_);
  ASSERT_FALSE(enabled.ok());
  EXPECT_THAT(enabled.error(), ::testing::StartsWith("couldn't read HKEY_CURRENT_USER\\Software\\Microsoft"));
}

TEST(FoldersTest, AreTheKnownFoldersOfTheUser) {
  // Both data folders come from the user's known folders. They are checked by their last component
  // and shared parent rather than against a fixed path.
  auto roaming = platform::os::roaming_data_dir();
  ASSERT_TRUE(roaming.ok()) << roaming.error();
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_EQ(roaming->filename(), L"Roaming");
  auto local = platform::os::local_data_dir();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->filename(), L"Local");
  EXPECT_EQ(local->parent_path(), roaming->parent_path());
}

TEST(EnvironmentTest, ValuesAreReadAsTheSystemHoldsThem) {
  {
    // Characters outside ASCII, including one above the BMP, come back unchanged, both as a path
    // and as UTF-8 text.
    ScopedEnv set(L"TESSEL_TEST_VALUE", L"C:\\\u00c5r \u03a9\\\U0001F600");
    EXPECT_EQ(platform::os::env_path("TESSEL_TEST_VALUE")->native(), L"C:\\\u00c5r \u03a9\\\U0001F600");
    EXPECT_EQ(platform::os::path_text(*platform::os::env_path("TESSEL_TEST_VALUE")),
              "C:\\\u00c5r \u03a9\\\U0001F600");
  }
  {
    // An empty value still counts as present, unlike the unset variable below.
    ScopedEnv empty(L"TESSEL_TEST_VALUE", L"");
    auto value = platform::os::env_path("TESSEL_TEST_VALUE");
    ASSERT_TRUE(value) << "set, though empty";
    EXPECT_TRUE(value->empty());
  }
  ScopedEnv unset(L"TESSEL_TEST_VALUE", std::nullopt);
  EXPECT_FALSE(platform::os::env_path("TESSEL_TEST_VALUE"));
  // A 5000-character value is read whole.
  std::wstring long_value(5000, L'x');
  ScopedEnv long_one(L"TESSEL_TEST_VALUE", long_value);
  EXPECT_EQ(platform::os::env_path("TESSEL_TEST_VALUE")->native(), long_value);
}

TEST(PathTextTest, CharactersThatAreNotUnicodeBecomeReplacementCharacters) {
  // A lone high surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD. The reverse
  // conversion is exact for valid text.
  std::wstring lone_surrogate = L"C:\\a";
  lone_surrogate += static_cast<wchar_t>(0xD800);
  EXPECT_EQ(platform::os::path_text(lone_surrogate), "C:\\a\xEF\xBF\xBD");
  EXPECT_EQ(platform::os::text_path("C:\\\u00c5r").native(), L"C:\\\u00c5r");
}

TEST(ReadFileTest, ReadsOnlyAWholeFileWithinItsLimit) {
  TempFolder folder;
  auto file = folder.path() / L"f\u00eble";
  std::ofstream(file, std::ios::binary) << std::string(5000, 'a');
  // The limit is inclusive: exactly 5000 bytes pass at a limit of 5000 and fail at 4999, with no
  // partial data returned.
  EXPECT_EQ(platform::os::read_file(file, 5000).value().size(), 5000u);
  auto longer = platform::os::read_file(file, 4999);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), "the file is longer than 4999 bytes");
  auto missing = platform::os::read_file(folder.path() / L"missing", 10);
  ASSERT_FALSE(missing.ok());
  // A missing file's error ends with the system's error code in parentheses.
  EXPECT_THAT(missing.error(), ::testing::EndsWith("(os error 2)"));
}

}  // namespace
}  // namespace tessel::windows_test
