#pragma once
// Keys and signatures of the real minisign tool. On Linux a test's signatures are made as it asks for
// them. Under wine, which cannot run the tool, the build makes them beforehand (tests/windows/
// make_signatures.sh, beside the tests' program) for the cases the tests sign, named after what is signed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/update/minisign.h"
#include "tests/support/test_files.h"

#ifdef _WIN32
#include "platform/os/process.h"
#else
#include <unistd.h>
#endif

namespace tessel::testing {

class MinisignTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  static void SetUpTestSuite() {
    dir = platform::current_executable()->parent_path() / "minisign";
  }
  static void TearDownTestSuite() {}

  // The signature file the build made for this case.
  static std::string sign(std::string_view data, const std::string& trusted, const char* key = "a",
                          bool legacy = false) {
    auto hex = [](std::string_view text) {
      std::string out;
      char digits[3];
      for (unsigned char c : text) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
      }
      return out;
    };
    auto file =
        dir / (std::string(key) + (legacy ? "-legacy-" : "-") + hex(trusted) + "-" + hex(data) + ".minisig");
    EXPECT_TRUE(std::filesystem::exists(file))
        << "no signature was made at build time by key " << key << " of \"" << data
        << "\" with trusted comment \"" << trusted << "\": add the case to tests/windows/make_signatures.sh";
    return read_file(file);
  }
#else
  static void SetUpTestSuite() {
    dir = std::filesystem::temp_directory_path() / ("tessel-minisign-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"a", "b"}) {
      auto cmd = "minisign -G -W -f -p " + (dir / name).string() + ".pub -s " + (dir / name).string() +
                 ".key >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir);
  }

  // Signs `data` with key `key` and returns the signature file's text.
  static std::string sign(std::string_view data, const std::string& trusted, const char* key = "a",
                          bool legacy = false) {
    auto file = dir / "data";
    write_file(file, data);
    auto cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + (dir / key).string() +
               ".key -m " + file.string() + " -t '" + trusted + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(dir / "data.minisig");
  }
#endif

  static platform::minisign::PublicKey key(const char* name = "a") {
    auto parsed = platform::minisign::parse_public_key(read_file(dir / (std::string(name) + ".pub")));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : platform::minisign::PublicKey{};
  }

  static inline std::filesystem::path dir;
};

}  // namespace tessel::testing
