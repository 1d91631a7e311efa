// What the program and its update-transfer process say to each other: every request and answer crosses
// unchanged, and an answer no transfer process of ours writes is refused by name.

#include <gmock/gmock.h>

#include "platform/update/transfer_protocol.h"

namespace platform::updater::transfer {
namespace {

using ::testing::HasSubstr;

// Every field differs from what a default would plausibly hold, so a round trip that dropped or
// reset any field shows up. package_bytes is 5·2^32 + 3 = 21474836483, which fails if the count
// passes through 32 bits.
Limits odd_limits() {
  Limits limits;
  limits.feed = std::chrono::milliseconds(250);
  limits.download = std::chrono::minutes(7);
  limits.stall_window = std::chrono::milliseconds(1500);
  limits.stall_bytes = 17;
  limits.feed_bytes = 4096;
  limits.package_bytes = (std::uint64_t{5} << 32) + 3;  // past 32 bits
  return limits;
}

// Compares every field of Limits.
bool same(const Limits& a, const Limits& b) {
  return a.feed == b.feed && a.download == b.download && a.stall_window == b.stall_window &&
         a.stall_bytes == b.stall_bytes && a.feed_bytes == b.feed_bytes && a.package_bytes == b.package_bytes;
}

// The endpoint holds an escaped quote and the CA path holds non-ASCII UTF-8, so encoding must
// escape and keep them. A default Request{} must also survive the round trip.
TEST(UpdateTransferProtocol, RequestsCrossUnchanged) {
  Request release;
  release.endpoints = {"https://a.example/latest.json", "https://b.example/x?y=\"z\""};
  release.limits = odd_limits();
  Request package;
  package.kind = Request::Kind::kPackage;
  package.url = "https://a.example/pkg";
  package.extra_ca_file = "/tmp/ca \xc3\xa9.pem";
  // Each request is encoded and decoded, then compared field by field.
  for (const auto& sent : {release, package, Request{}}) {
    auto got = decode_request(encode(sent));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->kind, sent.kind);
    EXPECT_EQ(got->endpoints, sent.endpoints);
    EXPECT_EQ(got->url, sent.url);
    EXPECT_EQ(got->extra_ca_file, sent.extra_ca_file);
    EXPECT_TRUE(same(got->limits, sent.limits));
  }
}

// Covers the all-default answer, a release with no pub_date and notes holding quotes, a newline
// and multi-byte UTF-8, a package size of 300·2^20 = 314572800 bytes, and a long error text that
// must come back byte for byte.
TEST(UpdateTransferProtocol, AnswersCrossUnchangedAndErrorTextsVerbatim) {
  Answer none;
  Answer release{Answer::Kind::kRelease,
                 {"v0.2.0-rc.1+b", "Notes \"quoted\"\n\xe2\x9c\x93", std::nullopt, "https://x.example/p", "c2ln"},
                 0,
                 ""};
  Answer package{Answer::Kind::kPackage, {}, std::uint64_t{300} << 20, ""};
  Answer error{Answer::Kind::kError, {}, 0,
               "no update endpoint gave a release document: https://x.example/a: the feed answered 404 Not Found"};
  for (const auto& sent : {none, release, package, error}) {
    auto got = decode_answer(encode(sent));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->kind, sent.kind);
    EXPECT_EQ(got->release.version, sent.release.version);
    EXPECT_EQ(got->release.notes, sent.release.notes);
    EXPECT_EQ(got->release.pub_date, sent.release.pub_date);
    EXPECT_EQ(got->release.url, sent.release.url);
    EXPECT_EQ(got->release.signature, sent.release.signature);
    EXPECT_EQ(got->size, sent.size);
    EXPECT_EQ(got->error, sent.error);
  }
}

// Encoding does not refuse invalid UTF-8 in the error text. The stray byte arrives as the
// replacement character U+FFFD, encoded as EF BF BD.
TEST(UpdateTransferProtocol, AnErrorTextThatIsNotUtf8CrossesWithReplacementCharacters) {
  auto got = decode_answer(encode(Answer{Answer::Kind::kError, {}, 0, "bad \xff byte"}));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->error, "bad \xef\xbf\xbd byte");
}

struct MalformedCase {
  const char* name;
  const char* json;
  const char* error;
};

// Lets gtest print a case by its name.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

// An answer must be a JSON object with a known "kind". A release needs "url" and "signature"
// texts, a semantic version and an https url, and notes that are text when given. A package size
// must be a non-negative integer, and an error needs non-null text. Only a substring of each
// message is matched.
TEST(UpdateTransferProtocol, AnswersNoTransferProcessWritesAreRefused) {
  const MalformedCase cases[] = {
      {"not JSON", "not json", "not a JSON object"},
      {"a list", "[]", "not a JSON object"},
      {"no kind", R"({})", R"("kind" is not a text)"},
      {"an unknown kind", R"({"kind":"sing"})", R"(no answer of the kind "sing")"},
      {"a release without a url", R"({"kind":"release","version":"1.0.0","signature":"s"})", R"("url" is not a text)"},
      {"a release whose version is not semantic",
       R"({"kind":"release","version":"1.0","url":"https://x/p","signature":"s"})", "not a semantic version"},
      {"a release over plain HTTP", R"({"kind":"release","version":"1.0.0","url":"http://x/p","signature":"s"})",
       "is not https"},
      {"a release whose notes are a number",
       R"({"kind":"release","version":"1.0.0","url":"https://x/p","signature":"s","notes":3})",
       R"("notes" is not a text)"},
      {"a package of negative size", R"({"kind":"package","size":-1})", R"("size" is not a count)"},
      {"a package of fractional size", R"({"kind":"package","size":1.5})", R"("size" is not a count)"},
      {"an error without its text", R"({"kind":"error","error":null})", R"("error" is not a text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_answer(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr(c.error));
  }
}

// A request needs a "limits" object, endpoints that are all texts, durations no longer than a
// year, and every byte bound present.
TEST(UpdateTransferProtocol, RequestsWithoutTheirPartsOrWithBoundsPastAYearAreRefused) {
  const MalformedCase cases[] = {
      {"no limits", R"({"kind":"package","url":"https://x/p"})", R"("limits" is not an object)"},
      {"endpoints that are not texts",
       R"({"kind":"release","endpoints":[1],"limits":{}})", "holds something other than a text"},
      {"a bound past a year",
       R"({"kind":"package","url":"u","limits":{"feedMs":1,"downloadMs":31708800001,"stallWindowMs":1,)"
       R"("stallBytes":1,"feedBytes":1,"packageBytes":1}})",
       R"("downloadMs" is longer than a year)"},
      {"a missing byte bound",
       R"({"kind":"package","url":"u","limits":{"feedMs":1,"downloadMs":1,"stallWindowMs":1,"stallBytes":1,)"
       R"("feedBytes":1}})",
       R"("packageBytes" is not a count)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_request(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr(c.error));
  }
}

// Four length bytes, least significant first, precede the payload: "ab" gets 02 00 00 00. A length
// of 0x010203 gives 03 02 01 00, the last byte zero because the length is below 2^24.
TEST(UpdateTransferProtocol, FramesCarryTheirLengthLittleEndian) {
  EXPECT_EQ(frame("ab"), std::string("\x02\x00\x00\x00" "ab", 6));
  EXPECT_EQ(frame(std::string(0x010203, 'x')).substr(0, 4), std::string("\x03\x02\x01\x00", 4));
}

}  // namespace
}  // namespace platform::updater::transfer
