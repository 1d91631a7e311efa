// The updater's check of a package's signature, on signatures of the real minisign tool.

#include <gtest/gtest.h>

#include "platform/update/updater.h"
#include "tests/support/minisign_fixture.h"

namespace platform::minisign {
namespace {

using tessel::testing::MinisignTest;
using tessel::testing::read_file;
using tessel::testing::write_file;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The rules the updater adds on top of the signature: the configured key and the signed version.
TEST_F(MinisignTest, PackageVerificationAppliesTheSignedVersionRule) {
  // Produces unwrapped Base64 (-w0) by running the system base64 tool on a file in the fixture's
  // directory, so the test needs that tool; a nonzero exit fails the test.
  auto base64 = [](const std::string& text) {
    auto file = dir / "b64";
    write_file(file, text);
    auto out = dir / "b64.out";
    EXPECT_EQ(std::system(("base64 -w0 " + file.string() + " > " + out.string()).c_str()), 0);
    return read_file(out);
  };
  updater::Update update;
  update.version = "0.1.7";
  // The configured key is the Base64 of the whole public key file, comment line included.
  update.settings.pubkey = base64(read_file(dir / "a.pub"));
  update.settings.require_signed_version = true;
  struct Case {
    const char* trusted;
    bool require;
    std::string error;
  };
  // A v before the signed version still matches 0.1.7; a missing version fails only when required;
  // a different version fails even though the signature itself is genuine.
  const Case cases[] = {
      {"timestamp:1\tversion:0.1.7", true, ""},
      {"timestamp:1\tversion:v0.1.7", true, ""},
      {"timestamp:1", false, ""},
      {"timestamp:1", true,
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"timestamp:1\tversion:0.1.8", true,
       "The update was signed for version 0.1.8 but the update endpoint announced version 0.1.7. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    // Each case signs the same package with its own trusted comment, and require_signed_version is
    // set per case.
    update.signature = base64(sign("pkg", c.trusted));
    update.settings.require_signed_version = c.require;
    auto verified = updater::verify_package(update, bytes("pkg"));
    EXPECT_EQ(verified.ok() ? "" : verified.error(), c.error) << c.trusted;
  }
  // Base64 decoding comes first, so this text fails there, before any signature check.
  update.signature = "not base64!";
  EXPECT_EQ(updater::verify_package(update, bytes("pkg")).error(),
            "the update signature is not valid Base64");
}

}  // namespace
}  // namespace platform::minisign
