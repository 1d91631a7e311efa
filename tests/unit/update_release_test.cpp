// Version order and the release document reader.

#include <gtest/gtest.h>

#include "platform/update/update_release.h"

namespace platform::updater {
namespace {

// Each pair is written lower version first.
struct OrderCase {
  const char* lower;
  const char* higher;
};

// Numeric parts are compared as numbers (0.1.9 < 0.1.10), and a leading "v" is accepted and
// ignored. A pre-release sorts below its release. Pre-release identifiers are compared one by one:
// numbers numerically (beta.2 < beta.11) and other identifiers by ASCII, so "RC" < "rc". When one
// list of identifiers is a prefix of the other, the shorter sorts lower (alpha < alpha.1). Each
// number may reach the top of the 64-bit unsigned range.
TEST(VersionOrder, FollowsSemanticVersioningPrecedence) {
  const OrderCase cases[] = {
      {"0.1.6", "0.1.7"},
      {"0.1.6", "v0.1.7"},
      {"0.1.9", "0.1.10"},
      {"0.9.9", "0.10.0"},
      {"0.1.6", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-RC", "1.0.0-rc"},  // ASCII order
      {"0.1.7-rc.1", "0.1.7"},
      {"0.1.6", "0.1.7-rc.1"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    // Both must parse before they are dereferenced below, so a parse failure stops the case at
    // once.
    auto a = parse_version(c.lower), b = parse_version(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " / " << c.higher;
    // Checking both directions catches a compare that would answer less both ways.
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << c.lower << " < " << c.higher;
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << c.higher << " > " << c.lower;
  }
  // Build metadata after "+" takes no part in the order, so versions that differ only there
  // compare equal.
  const OrderCase equal[] = {
      {"0.1.6", "v0.1.6"}, {"0.1.7+build.5", "0.1.7"}, {"1.0.0-rc.1+a", "1.0.0-rc.1+b"}};
  for (const auto& c : equal)
    EXPECT_EQ(compare(*parse_version(c.lower), *parse_version(c.higher)), std::strong_ordering::equal)
        << c.lower;
}

// Refused: anything other than exactly three numbers, leading zeros in a number or in a numeric
// pre-release identifier, empty identifiers or a trailing "-" or "+", characters other than ASCII
// letters, digits and hyphens, a capital or doubled "v", surrounding spaces, and a number one past
// the 64-bit range.
TEST(VersionOrder, RejectsTextsThatAreNotVersions) {
  for (const char* text : {"",
                           "v",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "1.2.3-",
                           "1.2.3-01",
                           "1.2.3-a..b",
                           "1.2.3+",
                           "1.2.3+a_b",
                           "V1.2.3",
                           " 1.2.3",
                           "1.2.3 ",
                           "vv1.2.3",
                           "-1.2.3",
                           "18446744073709551616.0.0",
                           "1.2.3-ä"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
  // "0a" is alphanumeric, so the leading-zero rule does not apply to it, and build identifiers
  // such as "001" may start with zero.
  for (const char* text :
       {"0.0.0", "v1.2.3", "1.2.3-0", "1.2.3-0a", "1.2.3-a-b.c", "1.2.3+001", "1.2.3-x+y.z"}) {
    EXPECT_TRUE(parse_version(text)) << text;
  }
}

// The key looked up under "platforms"; the packages of other platforms are ignored.
constexpr const char* kTarget = "linux-x86_64";

// The version is kept exactly as written, "v" included, and the fields come from the target's
// entry only.
TEST(ReleaseDocument, ReadsThePackageOfThisSystem) {
  auto release = read_release(R"({"version":"v0.1.7","notes":"Fixes","pub_date":"2025-01-31T12:00:00Z",
      "platforms":{"windows-x86_64":{"url":"https://cdn.example/a.exe","signature":"w"},
                   "linux-x86_64":{"url":"https://cdn.example/tessel","signature":"c2ln"}}})",
                              kTarget);
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_EQ(release->version, "v0.1.7");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(release->pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ(release->url, "https://cdn.example/tessel");
  EXPECT_EQ(release->signature, "c2ln");
}

struct BadDocument {
  const char* json;
  const char* error;
};

// Each case breaks one rule. Trailing content after the object counts as invalid JSON. "notes" may
// be left out, but when given it must be text. The target's entry must be an object holding "url"
// and "signature" texts, and the url must parse and use https.
TEST(ReleaseDocument, RefusesUnusableDocuments) {
  const BadDocument cases[] = {
      {"", "the release document is not valid JSON"},
      {"[1]", "the release document is not a JSON object"},
      {"[1", "the release document is not valid JSON"},
      {R"({"version":"0.1.7","platforms":{}} {})", "the release document is not valid JSON"},
      {R"({"platforms":{}})", "the release document has no \"version\" text"},
      {R"({"version":7,"platforms":{}})", "the release document has no \"version\" text"},
      {R"({"version":"seven","platforms":{}})",
       "the release document's version \"seven\" is not a semantic version"},
      {R"({"version":"0.1.7","notes":5,"platforms":{}})", "the release document's \"notes\" is not a text"},
      {R"({"version":"0.1.7"})", "the release document has no \"platforms\" object"},
      {R"({"version":"0.1.7","platforms":{"windows-x86_64":{}}})",
       "the release document has no package for linux-x86_64"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":{"url":"https://a.example/t"}}})",
       "the release document's package for linux-x86_64 needs a \"url\" and a \"signature\" text"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":"https://a.example/t"}})",
       "the release document's package for linux-x86_64 needs a \"url\" and a \"signature\" text"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":{"url":"http://a.example/t","signature":"s"}}})",
       "the update package address http://a.example/t does not use https"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":{"url":"tessel.bin","signature":"s"}}})",
       "the update package address tessel.bin does not parse: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto release = read_release(c.json, kTarget);
    ASSERT_FALSE(release.ok()) << c.json;
    EXPECT_EQ(release.error(), c.error) << c.json;
  }
}

// Like every record the program reads: a member given twice is refused, never the last one taken.
TEST(ReleaseDocument, RefusesAMemberItReadsGivenTwice) {
  const std::string entry = R"({"url":"https://a.example/t","signature":"s"})";
  const BadDocument cases[] = {
      {R"({"version":"0.1.7","version":"9.9.9","platforms":{}})",
       "the release document gives \"version\" twice"},
      {R"({"version":"0.1.7","notes":null,"notes":"x","platforms":{}})",
       "the release document gives \"notes\" twice"},
      {R"({"version":"0.1.7","platforms":{},"platforms":{}})",
       "the release document gives \"platforms\" twice"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":{},"linux-x86_64":{}}})",
       "the release document gives \"platforms.linux-x86_64\" twice"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":{"url":"https://a.example/t","url":"https://b.example/t","signature":"s"}}})",
       "the release document gives \"platforms.linux-x86_64.url\" twice"},
      {R"({"version":"0.1.7","platforms":{"linux-x86_64":{"url":"https://a.example/t","signature":"s","signature":"t"}}})",
       "the release document gives \"platforms.linux-x86_64.signature\" twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto release = read_release(c.json, kTarget);
    ASSERT_FALSE(release.ok());
    EXPECT_EQ(release.error(), c.error);
  }
  // Members it does not read are skipped, repeated or not.
  auto release = read_release(R"({"extra":1,"extra":2,"version":"0.1.7","platforms":{"windows-x86_64":{},
      "windows-x86_64":{},"linux-x86_64":)" +
                                  entry + "}}",
                              kTarget);
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_EQ(release->url, "https://a.example/t");
}

}  // namespace
}  // namespace platform::updater
