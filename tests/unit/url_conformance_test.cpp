// The parser against the public conformance data in tests/data/url (see SOURCE.md there).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/url.h"

namespace url = platform::url;
using nlohmann::json;

namespace {

// The data holds a few lone surrogates (\ud900); as the strings a browser's URL API receives, they read
// as U+FFFD. The JSON reader refuses them, so they are replaced in the text first.
std::string replace_lone_surrogate_escapes(const std::string& text) {
  auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    int unit = escape_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
    } else if (i + 1 < text.size()) {  // any other escape, "\\" included, is copied whole
      out += text.substr(i, 2);
      ++i;
    }
  }
  return out;
}

json load(const std::string& name) {
  std::ifstream in(std::string(TESSEL_TEST_DATA) + "/url/" + name);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(replace_lone_surrogate_escapes(text.str()));
}

// The component getters by the names the data uses.
std::map<std::string, std::string> components(const url::Url& u) {
  return {{"href", u.href()},
          {"protocol", u.protocol()},
          {"username", u.username()},
          {"password", u.password()},
          {"host", u.host()},
          {"hostname", u.hostname()},
          {"port", u.port()},
          {"pathname", u.pathname()},
          {"search", u.search()},
          {"hash", u.hash()},
          {"origin", u.origin().serialize()}};
}

// U+2603 (snowman) is valid under UTS #46 but DISALLOWED under IDNA2008, which libidn2 also applies.
const std::set<std::string> kUrlDeviations = {"ftp://%e2%98%83", "https://%e2%98%83"};

TEST(UrlConformance, EveryUrlTestDataEntry) {
  json cases = load("urltestdata.json");
  int checked = 0;
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;  // comments
    std::string input = entry.at("input");
    SCOPED_TRACE("input: " + input);
    std::optional<url::Url> base;
    if (!entry.at("base").is_null()) {
      auto parsed_base = url::parse(entry.at("base").get<std::string>());
      ASSERT_TRUE(parsed_base) << "base fails: " << parsed_base.error();
      base = *parsed_base;
    }
    auto parsed = url::parse(input, base ? &*base : nullptr);
    if (kUrlDeviations.contains(input)) {
      EXPECT_FALSE(parsed) << "listed as a libidn2 deviation but parses: drop it from the list";
      continue;
    }
    ++checked;
    if (entry.value("failure", false)) {
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "fails with " << parsed.error();
      continue;
    }
    for (const auto& [name, actual] : components(*parsed)) {
      if (entry.contains(name)) {
        EXPECT_EQ(actual, entry.at(name).get<std::string>()) << name;
      }
    }
  }
  EXPECT_GT(checked, 800);
}

// Where libidn2 differs from UTS #46 as the URL Standard configures it. Each case refuses a name the
// standard accepts; none accepts a name it refuses.
enum class Deviation {
  disallowed,            // IDNA2008's DISALLOWED and CONTEXTO rules applied on top of UTS #46 (symbols and
                         // other code points UTS #46 keeps valid)
  hyphen_at_label_end,   // CheckHyphens is always on: a label may not start or end with "-"
  hyphens_at_3_and_4,    // CheckHyphens is always on: "--" in positions 3 and 4 of a non-ASCII label
  label_over_63_octets,  // the DNS label limit is always enforced (VerifyDnsLength should be off)
  unassigned,            // its Unicode tables are older than the data's
  older_mapping,         // its tables map U+1E9E to "ss"; current UTS #46 maps it to U+00DF
};

// Inputs as UTF-8 bytes.
const std::map<std::string, Deviation> kIdnaDeviations = {
    {"\xc2\xa1", Deviation::disallowed},
    {"xn--7a", Deviation::disallowed},
    {"\xe1\xa7\x9a", Deviation::disallowed},
    {"xn--pkf", Deviation::disallowed},
    {"1234567890\xc3\xa4"
     "1234567890123456789012345678901234567890123456",
     Deviation::label_over_63_octets},
    {"1234567890a\xcc\x88"
     "1234567890123456789012345678901234567890123456",
     Deviation::label_over_63_octets},
    {"1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456",
     Deviation::label_over_63_octets},
    {"1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456",
     Deviation::label_over_63_octets},
    {"xn--12345678901234567890123456789012345678901234567890123456-fxe", Deviation::label_over_63_octets},
    {"FA\xe1\xba\x9e.de", Deviation::older_mapping},
    {"FA\xe1\xba\x9e.DE", Deviation::older_mapping},
    {"\xe2\x98\x95", Deviation::disallowed},
    {"xn--53h", Deviation::disallowed},
    {"1.xn--assbcssssssssdssssssssssssssssessssssssssssssssssssxssssssssssssssssssssysssssssssssssssssz-"
     "pxq1419aa",
     Deviation::label_over_63_octets},
    {"1."
     "assbcssssssssd\xcf\x83\xcf\x83ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssyssssssssssssss"
     "s\xc5\x9dssz",
     Deviation::label_over_63_octets},
    {"1."
     "assbcssssssssd\xcf\x83\xcf\x83ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssyssssssssssssss"
     "ss\xcc\x82ssz",
     Deviation::label_over_63_octets},
    {"1."
     "ASSBCSSSSSSSSD\xce\xa3\xce\xa3SSSSSSSSSSSSSSSSESSSSSSSSSSSSSSSSSSSSXSSSSSSSSSSSSSSSSSSSSYSSSSSSSSSSSSSS"
     "SS\xcc\x82SSZ",
     Deviation::label_over_63_octets},
    {"1."
     "ASSBCSSSSSSSSD\xce\xa3\xce\xa3SSSSSSSSSSSSSSSSESSSSSSSSSSSSSSSSSSSSXSSSSSSSSSSSSSSSSSSSSYSSSSSSSSSSSSSS"
     "S\xc5\x9cSSZ",
     Deviation::label_over_63_octets},
    {"1."
     "Assbcssssssssd\xcf\x83\xcf\x83ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssyssssssssssssss"
     "s\xc5\x9dssz",
     Deviation::label_over_63_octets},
    {"1."
     "Assbcssssssssd\xcf\x83\xcf\x83ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssyssssssssssssss"
     "ss\xcc\x82ssz",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\xa4"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890a\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789A",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789A",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.xn--"
     "12345678901234567890123456789012345678901234567890123456-fxe."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\xa4"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890a\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789A.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789A.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.xn--"
     "12345678901234567890123456789012345678901234567890123456-fxe."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\xa4"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890b",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890a\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890b",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890B",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890B",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.xn--"
     "12345678901234567890123456789012345678901234567890123456-fxe."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890b",
     Deviation::label_over_63_octets},
    {"a.b..-q--\xc3\xa4-.e", Deviation::hyphens_at_3_and_4},
    {"a.b..-q--a\xcc\x88-.e", Deviation::hyphens_at_3_and_4},
    {"A.B..-Q--A\xcc\x88-.E", Deviation::hyphens_at_3_and_4},
    {"A.B..-Q--\xc3\x84-.E", Deviation::hyphens_at_3_and_4},
    {"A.b..-Q--\xc3\x84-.E", Deviation::hyphens_at_3_and_4},
    {"A.b..-Q--A\xcc\x88-.E", Deviation::hyphens_at_3_and_4},
    {"a.b..xn---q----jra.e", Deviation::hyphens_at_3_and_4},
    {"\xef\xa5\x91\xf0\xaf\xa1\xa8\xf0\xaf\xa1\xb4\xf0\xaf\xa4\x9f\xf0\xaf\xa5\x9f\xf0\xaf\xa6\xbf",
     Deviation::disallowed},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "12345678901234567890123456789012345678901234567890123456789a.",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890A\xcc\x88"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890b",
     Deviation::label_over_63_octets},
    {"123456789012345678901234567890123456789012345678901234567890123.1234567890\xc3\x84"
     "1234567890123456789012345678901234567890123456."
     "123456789012345678901234567890123456789012345678901234567890123."
     "123456789012345678901234567890123456789012345678901234567890b",
     Deviation::label_over_63_octets},
    {"=\xcc\xb8\xe1\xa2\x99>\xcc\xb8.\xe1\x84\x89\xe1\x85\xa9\xe1\x86\xbe-\xe1\xa1\xb4\xe1\x82\xa0",
     Deviation::disallowed},
    {"\xe2\x89\xa0\xe1\xa2\x99\xe2\x89\xaf.\xec\x86\xa3-\xe1\xa1\xb4\xe1\x82\xa0", Deviation::disallowed},
    {"\xf0\x9e\xa4\xb7.\xf0\x90\xae\x90\xf0\x9e\xa2\x81\xf0\x90\xb9\xa0\xd8\xa4", Deviation::disallowed},
    {"\xf0\x9e\xa4\xb7.\xf0\x90\xae\x90\xf0\x9e\xa2\x81\xf0\x90\xb9\xa0\xd9\x88\xd9\x94",
     Deviation::disallowed},
    {"\xf0\x9e\xa4\x95.\xf0\x90\xae\x90\xf0\x9e\xa2\x81\xf0\x90\xb9\xa0\xd9\x88\xd9\x94",
     Deviation::disallowed},
    {"\xf0\x9e\xa4\x95.\xf0\x90\xae\x90\xf0\x9e\xa2\x81\xf0\x90\xb9\xa0\xd8\xa4", Deviation::disallowed},
    {"xn--ve6h.xn--jgb1694kz0b2176a", Deviation::disallowed},
    {"\xf0\x9e\xa4\xa5\xf3\xa0\x85\xae\xef\xbc\x8e\xe1\xa1\x84\xe1\x82\xae", Deviation::disallowed},
    {"\xf0\x9e\xa4\xa5\xf3\xa0\x85\xae.\xe1\xa1\x84\xe1\x82\xae", Deviation::disallowed},
    {"\xf0\x9e\xa4\x83\xf3\xa0\x85\xae.\xe1\xa1\x84\xe1\x82\xae", Deviation::disallowed},
    {"\xf0\x9e\xa4\x83.\xe1\xa1\x84\xe1\x82\xae", Deviation::disallowed},
    {"\xf0\x9e\xa4\x83\xf3\xa0\x85\xae\xef\xbc\x8e\xe1\xa1\x84\xe1\x82\xae", Deviation::disallowed},
    {"\xf0\x9e\xa4\xa5.\xe1\xa1\x84\xe1\x82\xae", Deviation::disallowed},
    {"xn--ej0b.xn----d87b", Deviation::hyphen_at_label_end},
    {"xn----1fa1788k.", Deviation::hyphen_at_label_end},
    {"\xc3\x9f\xef\xbd\xa1\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"\xc3\x9f\xe3\x80\x82\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"\xc3\x9f\xe3\x80\x82\xf0\x90\x8b\xb3\xe2\xb4\x8c\xe0\xbe\xb8", Deviation::disallowed},
    {"SS\xe3\x80\x82\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"ss\xe3\x80\x82\xf0\x90\x8b\xb3\xe2\xb4\x8c\xe0\xbe\xb8", Deviation::disallowed},
    {"Ss\xe3\x80\x82\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"ss.xn--lgd921mvv0m", Deviation::disallowed},
    {"ss.\xf0\x90\x8b\xb3\xe2\xb4\x8c\xe0\xbe\xb8", Deviation::disallowed},
    {"SS.\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"Ss.\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"xn--zca.xn--lgd921mvv0m", Deviation::disallowed},
    {"\xc3\x9f.\xf0\x90\x8b\xb3\xe2\xb4\x8c\xe0\xbe\xb8", Deviation::disallowed},
    {"\xc3\x9f\xef\xbd\xa1\xf0\x90\x8b\xb3\xe2\xb4\x8c\xe0\xbe\xb8", Deviation::disallowed},
    {"SS\xef\xbd\xa1\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"ss\xef\xbd\xa1\xf0\x90\x8b\xb3\xe2\xb4\x8c\xe0\xbe\xb8", Deviation::disallowed},
    {"Ss\xef\xbd\xa1\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", Deviation::disallowed},
    {"\xe1\x9a\xad\xef\xbd\xa1\xf0\x9d\x8c\xa0\xc3\x9f\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xe3\x80\x82\xf0\x9d\x8c\xa0\xc3\x9f\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xe3\x80\x82\xf0\x9d\x8c\xa0SS\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xe3\x80\x82\xf0\x9d\x8c\xa0ss\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xe3\x80\x82\xf0\x9d\x8c\xa0Ss\xf0\x96\xab\xb1", Deviation::disallowed},
    {"xn--hwe.xn--ss-ci1ub261a", Deviation::disallowed},
    {"\xe1\x9a\xad.\xf0\x9d\x8c\xa0ss\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad.\xf0\x9d\x8c\xa0SS\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad.\xf0\x9d\x8c\xa0Ss\xf0\x96\xab\xb1", Deviation::disallowed},
    {"xn--hwe.xn--zca4946pblnc", Deviation::disallowed},
    {"\xe1\x9a\xad.\xf0\x9d\x8c\xa0\xc3\x9f\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xef\xbd\xa1\xf0\x9d\x8c\xa0SS\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xef\xbd\xa1\xf0\x9d\x8c\xa0ss\xf0\x96\xab\xb1", Deviation::disallowed},
    {"\xe1\x9a\xad\xef\xbd\xa1\xf0\x9d\x8c\xa0Ss\xf0\x96\xab\xb1", Deviation::disallowed},
    {"xn--1-o7j0610f..xn----381i", Deviation::hyphen_at_label_end},
    {"1.xn----zw5a.xn--kp5b", Deviation::hyphen_at_label_end},
    {"-\xf0\x90\x8b\xb7\xf0\x96\xbe\x91\xe3\x80\x82\xf3\xa0\x86\xac", Deviation::hyphen_at_label_end},
    {"xn----991iq40y.", Deviation::hyphen_at_label_end},
    {"\xf3\xa0\x84\xbd-\xef\xbc\x8e-\xe0\xb7\x8a", Deviation::hyphen_at_label_end},
    {"\xf3\xa0\x84\xbd-.-\xe0\xb7\x8a", Deviation::hyphen_at_label_end},
    {"-.xn----ptf", Deviation::hyphen_at_label_end},
    {"\xe1\x82\xba\xf0\x90\x8b\xb8\xf3\xa0\x84\x84\xe3\x80\x82\xf0\x9d\x9f\x9d\xed\x9f\xb6\xe1\x80\xba",
     Deviation::disallowed},
    {"\xe1\x82\xba\xf0\x90\x8b\xb8\xf3\xa0\x84\x84\xe3\x80\x82"
     "5\xed\x9f\xb6\xe1\x80\xba",
     Deviation::disallowed},
    {"\xe2\xb4\x9a\xf0\x90\x8b\xb8\xf3\xa0\x84\x84\xe3\x80\x82"
     "5\xed\x9f\xb6\xe1\x80\xba",
     Deviation::disallowed},
    {"xn--ilj2659d.xn--5-dug9054m", Deviation::disallowed},
    {"\xe2\xb4\x9a\xf0\x90\x8b\xb8.5\xed\x9f\xb6\xe1\x80\xba", Deviation::disallowed},
    {"\xe1\x82\xba\xf0\x90\x8b\xb8.5\xed\x9f\xb6\xe1\x80\xba", Deviation::disallowed},
    {"\xe2\xb4\x9a\xf0\x90\x8b\xb8\xf3\xa0\x84\x84\xe3\x80\x82\xf0\x9d\x9f\x9d\xed\x9f\xb6\xe1\x80\xba",
     Deviation::disallowed},
    {"\xea\xa1\x86\xe3\x80\x82\xe2\x86\x83\xe0\xbe\xb5\xeb\x86\xae-", Deviation::disallowed},
    {"\xea\xa1\x86\xe3\x80\x82\xe2\x86\x83\xe0\xbe\xb5\xe1\x84\x82\xe1\x85\xaa\xe1\x87\x81-",
     Deviation::disallowed},
    {"\xea\xa1\x86\xe3\x80\x82\xe2\x86\x84\xe0\xbe\xb5\xe1\x84\x82\xe1\x85\xaa\xe1\x87\x81-",
     Deviation::hyphen_at_label_end},
    {"\xea\xa1\x86\xe3\x80\x82\xe2\x86\x84\xe0\xbe\xb5\xeb\x86\xae-", Deviation::hyphen_at_label_end},
    {"xn--fc9a.xn----qmg097k469k", Deviation::hyphen_at_label_end},
    {"xn--p8e.xn--1ch3a7084l", Deviation::disallowed},
    {"\xe1\xa1\x99.\xe2\x89\xaf\xf0\x90\x8b\xb2\xe2\x89\xa0", Deviation::disallowed},
    {"\xe1\xa1\x99.>\xcc\xb8\xf0\x90\x8b\xb2=\xcc\xb8", Deviation::disallowed},
    {"\xe2\x84\xb2\xe1\x9f\x92.=\xcc\xb8", Deviation::disallowed},
    {"\xe2\x84\xb2\xe1\x9f\x92.\xe2\x89\xa0", Deviation::disallowed},
    {"xn----zmb.1-", Deviation::hyphen_at_label_end},
    {"xn--9-mfs8024b.", Deviation::disallowed},
    {"9\xe9\x9a\x81\xe2\xaf\xae.", Deviation::disallowed},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6\xef\xbc\x8e\xeb\x88\xb5", Deviation::disallowed},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6\xef\xbc\x8e\xe1\x84\x82\xe1\x85\xaf\xe1\x86\xbc",
     Deviation::disallowed},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6.\xeb\x88\xb5", Deviation::disallowed},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6.\xe1\x84\x82\xe1\x85\xaf\xe1\x86\xbc",
     Deviation::disallowed},
    {"\xe3\x80\x82\xe3\x80\x82\xe1\x82\xa3\xe2\x89\xaf", Deviation::disallowed},
    {"\xe3\x80\x82\xe3\x80\x82\xe1\x82\xa3>\xcc\xb8", Deviation::disallowed},
    {"\xda\xb9\xef\xbc\x8e\xe1\xa1\xb3\xe1\x85\x9f", Deviation::disallowed},
    {"\xda\xb9.\xe1\xa1\xb3\xe1\x85\x9f", Deviation::disallowed},
    {"\xe3\xa8\x9b\xf0\x98\xb1\x8e.\xe3\x80\x82"
     "7\xe0\xb4\x81",
     Deviation::unassigned},
    {"xn--mbm8237g..xn--7-7hf", Deviation::unassigned},
    {"xn--ss-4epx629f.xn--ifh802b6a", Deviation::disallowed},
    {"ss\xea\xab\xb6\xe1\xa2\xa5.\xe2\x8a\xb6\xe2\xb4\xa1\xe2\xb4\x96", Deviation::disallowed},
    {"SS\xea\xab\xb6\xe1\xa2\xa5.\xe2\x8a\xb6\xe1\x83\x81\xe1\x82\xb6", Deviation::disallowed},
    {"Ss\xea\xab\xb6\xe1\xa2\xa5.\xe2\x8a\xb6\xe1\x83\x81\xe2\xb4\x96", Deviation::disallowed},
    {"xn----zmb.xn--rlj2573p", Deviation::hyphen_at_label_end},
    {"\xe2\x89\xa0\xe3\x80\x82\xf0\x9f\x9e\xb3\xf0\x9d\x9f\xb2", Deviation::disallowed},
    {"=\xcc\xb8\xe3\x80\x82\xf0\x9f\x9e\xb3\xf0\x9d\x9f\xb2", Deviation::disallowed},
    {"\xe2\x89\xa0\xe3\x80\x82\xf0\x9f\x9e\xb3"
     "6",
     Deviation::disallowed},
    {"=\xcc\xb8\xe3\x80\x82\xf0\x9f\x9e\xb3"
     "6",
     Deviation::disallowed},
    {"xn--1ch.xn--6-dl4s", Deviation::disallowed},
    {"\xe2\x89\xa0.\xf0\x9f\x9e\xb3"
     "6",
     Deviation::disallowed},
    {"=\xcc\xb8.\xf0\x9f\x9e\xb3"
     "6",
     Deviation::disallowed},
    {"-\xef\xbd\xa1\xe4\x8f\x9b", Deviation::hyphen_at_label_end},
    {"-\xe3\x80\x82\xe4\x8f\x9b", Deviation::hyphen_at_label_end},
    {"\xe1\x82\xba.\xce\xa3", Deviation::disallowed},
    {"\xe1\x82\xba.\xcf\x82", Deviation::disallowed},
    {"\xe1\x82\xba.\xcf\x83", Deviation::disallowed},
    {"\xe1\x82\xa1\xe7\x95\x9d.<\xcc\xb8", Deviation::disallowed},
    {"\xe1\x82\xa1\xe7\x95\x9d.\xe2\x89\xae", Deviation::disallowed},
    {"\xf0\x9f\x95\xbc\xef\xbc\x8e\xef\xbe\xa0", Deviation::disallowed},
    {"\xf0\x9f\x95\xbc.\xe1\x85\xa0", Deviation::disallowed},
    {"xn--my8h.", Deviation::disallowed},
    {"\xf0\x9f\x95\xbc.", Deviation::disallowed},
    {"\xcf\x82\xe1\x83\x85\xe3\x80\x82\xdd\x9a", Deviation::disallowed},
    {"\xce\xa3\xe1\x83\x85\xe3\x80\x82\xdd\x9a", Deviation::disallowed},
    {"\xce\xa3\xe1\x83\x85.\xdd\x9a", Deviation::disallowed},
    {"xn--pt9c.xn--0kjya", Deviation::disallowed},
    {"\xf0\x90\xa9\x97.\xe2\xb4\x89\xe2\xb4\x95", Deviation::disallowed},
    {"\xf0\x90\xa9\x97.\xe1\x82\xa9\xe1\x82\xb5", Deviation::disallowed},
    {"\xf0\x90\xa9\x97.\xe1\x82\xa9\xe2\xb4\x95", Deviation::disallowed},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0\xe2\x89\xae\xc3\x9f\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0<\xcc\xb8\xc3\x9f\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0\xe2\x89\xaeSS\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0<\xcc\xb8SS\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0\xe2\x89\xaeSs\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0<\xcc\xb8Ss\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5.\xdb\xb0<\xcc\xb8SS\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5.\xdb\xb0\xe2\x89\xaeSS\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5.\xdb\xb0\xe2\x89\xaeSs\xdd\x85", Deviation::disallowed},
    {"\xe1\x82\xb5.\xdb\xb0<\xcc\xb8Ss\xdd\x85", Deviation::disallowed},
    {".xn--ss--bi1b", Deviation::hyphen_at_label_end},
    {"\xea\x97\xb7\xf0\x91\x86\x80.\xdd\x9d\xf0\x90\xa9\x92", Deviation::disallowed},
    {"xn--ju8a625r.xn--hpb0073k", Deviation::disallowed},
    {"xn----3vs.xn--0kj", Deviation::hyphen_at_label_end},
    {"\xcf\x82.\xd9\x81\xd9\x85\xd9\x8a\xf0\x9f\x9e\x9b"
     "1.",
     Deviation::disallowed},
    {"\xce\xa3.\xd9\x81\xd9\x85\xd9\x8a\xf0\x9f\x9e\x9b"
     "1.",
     Deviation::disallowed},
    {"\xcf\x83.\xd9\x81\xd9\x85\xd9\x8a\xf0\x9f\x9e\x9b"
     "1.",
     Deviation::disallowed},
    {"xn--4xa.xn--1-gocmu97674d.", Deviation::disallowed},
    {"xn--3xa.xn--1-gocmu97674d.", Deviation::disallowed},
    {"\xe1\x82\xb6\xcd\xa6.", Deviation::disallowed},
    {"\xe0\xa2\xbb.\xe1\x82\xa3\xf0\x9e\x80\x92", Deviation::disallowed},
    {"\xf3\xa0\x86\x93\xe2\x9b\x8f-\xe3\x80\x82\xea\xa1\x92", Deviation::hyphen_at_label_end},
    {"xn----o9p.xn--rc9a", Deviation::hyphen_at_label_end},
    {"\xe6\x94\x8c\xea\xaf\xad.\xe1\xa2\x96-\xe1\x82\xb8", Deviation::disallowed},
    {"xn--1-5bt6845n.", Deviation::disallowed},
    {"1\xf0\x9d\xa8\x99\xe2\xb8\x96.", Deviation::disallowed},
    {"-.xn--mlj8559d", Deviation::hyphen_at_label_end},
    {"-\xe3\x80\x82\xe3\x80\x82", Deviation::hyphen_at_label_end},
    {"-\xef\xbd\xa1\xe1\xa2\x98", Deviation::hyphen_at_label_end},
    {"-\xe3\x80\x82\xe1\xa2\x98", Deviation::hyphen_at_label_end},
    {"\xf0\x9f\x82\xb4\xe1\x82\xab.\xe2\x89\xae", Deviation::disallowed},
    {"\xf0\x9f\x82\xb4\xe1\x82\xab.<\xcc\xb8", Deviation::disallowed},
    {"\xf0\x9f\x82\xb4\xe2\xb4\x8b.<\xcc\xb8", Deviation::disallowed},
    {"\xf0\x9f\x82\xb4\xe2\xb4\x8b.\xe2\x89\xae", Deviation::disallowed},
    {"xn--2kj7565l.xn--gdh", Deviation::disallowed},
    {"xn--84-s850a.xn--59h6326e", Deviation::disallowed},
    {"84\xf0\x9d\x88\xbb.\xf0\x90\x8b\xb5\xe2\x9b\xa7", Deviation::disallowed},
    {"\xf0\x9d\x85\xb5\xe3\x80\x82"
     "9\xf0\x9e\x80\x88\xe4\xac\xba"
     "1.",
     Deviation::disallowed},
    {"\xe1\x9e\xb4.\xec\xae\x87-", Deviation::disallowed},
    {"\xe1\x9e\xb4.\xe1\x84\x8d\xe1\x85\xb0\xe1\x86\xae-", Deviation::disallowed},
    {".xn----938f", Deviation::hyphen_at_label_end},
    {"\xe1\xa2\x8c\xef\xbc\x8e-\xe0\xa1\x9a", Deviation::hyphen_at_label_end},
    {"\xe1\xa2\x8c.-\xe0\xa1\x9a", Deviation::hyphen_at_label_end},
    {"xn--59e.xn----5jd", Deviation::hyphen_at_label_end},
    {"\xe1\x83\x81\xe1\x82\xb1"
     "6\xcc\x98\xe3\x80\x82\xc3\x9f\xe1\xac\x83",
     Deviation::disallowed},
    {"\xe1\x83\x81\xe1\x82\xb1"
     "6\xcc\x98\xe3\x80\x82SS\xe1\xac\x83",
     Deviation::disallowed},
    {"\xe1\x83\x81\xe2\xb4\x91"
     "6\xcc\x98\xe3\x80\x82Ss\xe1\xac\x83",
     Deviation::disallowed},
    {"\xe1\x83\x81\xe1\x82\xb1"
     "6\xcc\x98.SS\xe1\xac\x83",
     Deviation::disallowed},
    {"\xe1\x83\x81\xe2\xb4\x91"
     "6\xcc\x98.Ss\xe1\xac\x83",
     Deviation::disallowed},
    {"-\xef\xbd\xa1\xe2\xba\x90", Deviation::hyphen_at_label_end},
    {"-\xe3\x80\x82\xe2\xba\x90", Deviation::hyphen_at_label_end},
    {"-.xn--6vj", Deviation::hyphen_at_label_end},
    {"xn--r97c.", Deviation::disallowed},
    {"\xf0\x90\x8b\xb7.", Deviation::disallowed},
};

TEST(UrlConformance, EveryIdnaTestEntryThroughTheHostParser) {
  json cases = load("IdnaTestV2.json");
  int checked = 0;
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;
    std::string input = entry.at("input");
    if (input.empty()) continue;  // an empty host cannot be written into a URL
    SCOPED_TRACE("input: " + input + " " + entry.value("comment", ""));
    auto parsed = url::parse("https://" + input + "/x");
    bool expected_failure = entry.at("output").is_null();
    bool matches = expected_failure ? !parsed : parsed && parsed->hostname() == entry.at("output");
    if (auto deviation = kIdnaDeviations.find(input); deviation != kIdnaDeviations.end()) {
      EXPECT_FALSE(matches) << "listed as a libidn2 deviation but passes: drop it from the list";
      continue;
    }
    ++checked;
    if (expected_failure) {
      EXPECT_FALSE(parsed) << "parsed with host " << parsed->hostname();
    } else if (!parsed) {
      ADD_FAILURE() << "fails with " << parsed.error() << ", expected " << entry.at("output");
    } else {
      EXPECT_EQ(parsed->hostname(), entry.at("output").get<std::string>());
    }
  }
  EXPECT_GT(checked, 2000);
}

}  // namespace
