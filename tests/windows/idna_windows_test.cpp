// International domain names on a Windows without ICU (wine; Windows before 10 version 1903): a name
// that needs IDNA is refused with a description saying why, ASCII names are unaffected, and an icu.dll
// anywhere but in the system folder is never taken.

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/formats/url.h"
#include "tests/windows/support/windows_test_support.h"

namespace tessel::windows_test {
namespace {

namespace url = platform::url;

bool system_has_icu() {
  HMODULE icu = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (icu) ::FreeLibrary(icu);
  return icu != nullptr;
}

struct HostCase {
  const char* name;
  const char* input;
  const char* host;  // nullptr: refused for want of ICU
};

void PrintTo(const HostCase& c, std::ostream* out) {
  *out << c.name;
}

class WithoutIcuTest : public ::testing::TestWithParam<HostCase> {
 protected:
  void SetUp() override {
    if (system_has_icu()) GTEST_SKIP() << "the system has ICU: the URL tests run on it";
  }
};

TEST_P(WithoutIcuTest, OnlyNamesThatNeedIdnaAreRefused) {
  const auto& c = GetParam();
  auto parsed = url::parse(c.input);
  if (c.host) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->hostname(), c.host);
  } else {
    ASSERT_FALSE(parsed) << "parsed with host " << parsed->hostname();
    EXPECT_EQ(parsed.error(), url::failure::no_icu);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, WithoutIcuTest,
    ::testing::Values(HostCase{"AsciiName", "https://Updates.Example.ORG./feed", "updates.example.org."},
                      HostCase{"Loopback", "http://127.0.0.1:5173/", "127.0.0.1"},
                      HostCase{"PercentEncodedAscii", "https://ex%61mple.org/", "example.org"},
                      HostCase{"Umlaut", "https://b\u00FCcher.example/", nullptr},
                      HostCase{"SharpS", "https://fa\u00DF.de/", nullptr},  // never "fass.de"
                      HostCase{"PercentEncodedUmlaut", "https://b%C3%BCcher.example/", nullptr},
                      HostCase{"ALabel", "https://xn--bcher-kva.example/", nullptr},
                      HostCase{"FullWidthStop", "https://a\uFF61b/", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WithoutIcu, DomainToAsciiSaysWhy) {
  if (system_has_icu()) GTEST_SKIP() << "the system has ICU: the URL tests run on it";
  for (bool strict : {false, true}) {
    auto ascii = url::domain_to_ascii("b\u00FCcher.example", strict);
    ASSERT_FALSE(ascii) << *ascii;
    EXPECT_EQ(ascii.error(), url::failure::no_icu);
  }
}

// icu.dll beside this program (and in the working folder, which is the same here) answers every name with
// "planted.example"; the URL parser takes the system's ICU or none.
TEST(Icu, AnIcuDllBesideTheProgramIsNeverLoaded) {
  auto planted = programs_folder() / L"icu.dll";
  ASSERT_TRUE(std::filesystem::exists(planted));
  auto parsed = url::parse("https://b\u00FCcher.example/");
  if (parsed)
    EXPECT_EQ(parsed->hostname(), "xn--bcher-kva.example");
  else
    EXPECT_EQ(parsed.error(), url::failure::no_icu);

  // The stand-in works when it is asked for by its path (after the parse, which would otherwise find it
  // loaded).
  HMODULE dll = ::LoadLibraryExW(planted.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(dll, nullptr);
  EXPECT_NE(::GetProcAddress(dll, "uidna_nameToASCII_UTF8"), nullptr);
  ::FreeLibrary(dll);
}

}  // namespace
}  // namespace tessel::windows_test
