// Minisign keys and signatures made by the real minisign tool, verified by our reader. The Windows
// tests run these too.

#include <gtest/gtest.h>

#include "platform/update/minisign.h"
#include "tests/support/minisign_fixture.h"
#include "tests/support/test_signatures.h"

namespace platform::minisign {
namespace {

using tessel::testing::blake2b_512;
using tessel::testing::MinisignTest;
using tessel::testing::read_file;
using tessel::testing::relabelled;

// Views the string's bytes as unsigned bytes without copying, so the string must outlive the call
// the span is passed to.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(MinisignTest, OnlyPrehashedSignaturesAreAccepted) {
  const std::string legacy_error =
      "the signature is in the legacy form (\"Ed\"); only prehashed signatures (\"ED\") are accepted";
  const std::string data = "package bytes";
  const std::string prehashed = sign(data, "timestamp:1\tversion:0.1.7");
  struct Case {
    const char* name;
    std::string signature;
    std::string signed_data;  // what is offered as the package
    std::string error;        // empty: verifies
  };
  const Case cases[] = {
      {"prehashed", prehashed, data, ""},
      {"legacy, made by minisign", sign(data, "timestamp:1\tversion:0.1.7", "a", /*legacy=*/true), data,
       legacy_error},
      // A genuine signature relabelled, with the digest it signed offered as the package: the letters
      // are covered by no signature, so only refusing the legacy form stops this.
      {"prehashed relabelled as legacy", relabelled(prehashed, "Ed"), blake2b_512(data), legacy_error},
      {"unknown algorithm", relabelled(prehashed, "Ex"), data, "the signature uses an unknown algorithm"},
  };
  // A case whose text parse_signature refuses compares the parse error and stops; the rest must
  // parse, keep the trusted comment given to sign, then meet the expected verify result, empty
  // meaning success. The legacy refusal is thus accepted from either step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signature = parse_signature(c.signature);
    if (!signature) {
      EXPECT_EQ(signature.error(), c.error);
      continue;
    }
    EXPECT_EQ(signature->trusted_comment, "timestamp:1\tversion:0.1.7");
    auto verified = verify(key(), *signature, bytes(c.signed_data));
    EXPECT_EQ(verified.ok() ? "" : verified.error(), c.error);
  }
  // Changing the last byte of the package must break the signature and give the data-mismatch
  // error.
  auto altered = verify(key(), *parse_signature(prehashed), bytes("package bytez"));
  ASSERT_FALSE(altered.ok());
  EXPECT_EQ(altered.error(), "the signature does not match the data");
}

TEST_F(MinisignTest, RefusesAnotherKeyAndAnAlteredTrustedComment) {
  auto signature = parse_signature(sign("data", "version:0.1.7"));
  ASSERT_TRUE(signature.ok());
  // A signature made with key a, checked against key b, is refused by key id, and the error names
  // both ids.
  auto other = verify(key("b"), *signature, bytes("data"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "the signature was made with key " + key_id_text(key("a").key_id) +
                               ", not with the trusted key " + key_id_text(key("b").key_id));

  // Same key id, other key: the signature itself fails.
  auto forged = key("b");
  forged.key_id = key("a").key_id;
  EXPECT_FALSE(verify(forged, *signature, bytes("data")).ok());

  // Editing only the trusted comment leaves the signature over the data intact, so this error
  // shows the comment is checked on its own.
  auto edited = *signature;
  edited.trusted_comment = "version:9.9.9";
  auto comment = verify(key(), edited, bytes("data"));
  ASSERT_FALSE(comment.ok());
  EXPECT_EQ(comment.error(), "the signature's trusted comment does not match its global signature");
}

TEST_F(MinisignTest, MalformedFilesAreErrors) {
  auto good = sign("data", "t");
  // Copies good without its line number drop; every line, the last included, must end in a
  // newline, since the scan steps from one newline to the next.
  auto lines = [&](int drop) {
    std::string out;
    int i = 0;
    for (std::size_t start = 0; start < good.size(); ++i) {
      auto end = good.find('\n', start);
      if (i != drop) out += good.substr(start, end - start + 1);
      start = end + 1;
    }
    return out;
  };
  EXPECT_TRUE(parse_signature(good).ok());
  // Refused: empty text, the file missing any one of its first four lines, an extra line, the file
  // cut in half, and a comment followed by a line that is not a signature.
  for (const std::string& text :
       {std::string(), lines(0), lines(1), lines(2), lines(3), good + "extra\n",
        good.substr(0, good.size() / 2), std::string("untrusted comment: x\n!!\n")}) {
    EXPECT_FALSE(parse_signature(text).ok()) << text;
  }
  auto pub = read_file(dir / "a.pub");
  EXPECT_TRUE(parse_public_key(pub).ok());
  EXPECT_TRUE(parse_public_key(pub.substr(pub.find('\n') + 1)).ok());  // the key line alone
  // Refused: empty text, a comment line alone, an extra line, a key line too short to hold a key,
  // and the file with its last five bytes cut.
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"), pub + "more\n",
                                  std::string("RWQ=\n"), pub.substr(0, pub.size() - 5)}) {
    EXPECT_FALSE(parse_public_key(text).ok()) << text;
  }
}

TEST(SignedVersion, IsTheVersionFieldAmongTabSeparatedFields) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"timestamp:1700000000\tfile:tessel\tversion:0.1.7", "0.1.7"},
      {"version:0.1.7", "0.1.7"},
      {"version: 0.1.7 \tfile:x", "0.1.7"},
      {"timestamp:1700000000\tfile:tessel", std::nullopt},
      {"timestamp:1 version:0.1.7", std::nullopt},  // a blank does not separate fields
      {"myversion:0.1.7", std::nullopt},
      {"", std::nullopt},
  };
  // Fields split on tabs only and the name must be exactly version; blanks around the value are
  // trimmed, so "version: 0.1.7 " still gives 0.1.7.
  for (const auto& [comment, expected] : cases) EXPECT_EQ(signed_version(comment), expected) << comment;
}

}  // namespace
}  // namespace platform::minisign
