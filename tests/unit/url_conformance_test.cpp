// The parser against the public conformance data in tests/data/url (see SOURCE.md there). The Windows
// tests run these too: on a system without ICU (wine), names that need IDNA are refused as such.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/formats/url.h"
#include "tests/support/system_icu.h"

namespace url = platform::url;
using nlohmann::json;
using tessel::testing::system_has_icu;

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
    // A high surrogate followed by a low one is a valid pair, copied whole as 12 characters; i
    // moves 11 because the loop adds one more.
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

// The file text is cleaned of lone surrogate escapes before nlohmann parses it, so every entry
// loads.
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

// Whether an input may hold a name that needs IDNA: a byte past ASCII, written or percent-encoded, or an
// "xn--" label.
bool may_need_idna(std::string_view input) {
  std::string lower;
  for (char c : input) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  auto encoded_beyond_ascii = [&](std::size_t at) {
    return at + 2 < lower.size() && lower[at] == '%' && lower[at + 1] >= '8' && lower[at + 1] <= 'f' &&
           std::isxdigit(static_cast<unsigned char>(lower[at + 2]));
  };
  if (std::any_of(lower.begin(), lower.end(), beyond_ascii) || lower.find("xn--") != std::string::npos)
    return true;
  for (std::size_t at = 0; at < lower.size(); ++at)
    if (encoded_beyond_ascii(at)) return true;
  return false;
}

// For each entry, the base is parsed if given (it must parse), then the input. Entries marked as
// failures must be refused. Without ICU, a no_icu refusal passes only if the input could need
// IDNA. Otherwise each component the entry gives must match. The count guards against loading too
// little data.
TEST(UrlConformance, EveryUrlTestDataEntry) {
  json cases = load("urltestdata.json");
  const bool has_icu = system_has_icu();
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
    ++checked;
    if (entry.value("failure", false)) {
      // The message builds only when the check fails, that is, when parsed holds a URL.
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      continue;
    }
    // Checked before the general failure below, so a system without ICU is not blamed for names it
    // cannot convert.
    if (!parsed && !has_icu && parsed.error() == url::failure::no_icu) {
      EXPECT_TRUE(may_need_idna(input)) << "refused for want of ICU, but needs no IDNA";
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "fails with " << parsed.error();
      continue;
    }
    // Only components present in the entry are compared; the others are left unchecked.
    for (const auto& [name, actual] : components(*parsed)) {
      if (entry.contains(name)) {
        EXPECT_EQ(actual, entry.at(name).get<std::string>()) << name;
      }
    }
  }
  EXPECT_GT(checked, 800);
}

// Code points that ICU's UTS #46 tables (Unicode 15.0) disallow and the data's newer tables map or
// ignore. A name holding one is refused here where the standard now gives a host: a refusal, never
// another host.
enum class OlderTable {
  georgian_capital,   // U+10A0..U+10C5, U+10C7, U+10CD: now mapped to their small letters
  cased_letter,       // U+04C0, U+2132, U+2183: now mapped to their small letters
  ignored,            // Hangul fillers, Khmer inherent vowels, musical format controls: now left out
  cjk_compatibility,  // compatibility ideographs with corrected decompositions: now mapped
};

// Returns whether c is in the set listed for its reason; the final return is reached only for a
// value outside the enumeration.
bool is_changed_code_point(char32_t c, OlderTable reason) {
  switch (reason) {
    case OlderTable::georgian_capital:
      return (c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD;
    case OlderTable::cased_letter:
      return c == 0x04C0 || c == 0x2132 || c == 0x2183;
    case OlderTable::ignored:
      return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x17B4 || c == 0x17B5 ||
             (c >= 0x1D173 && c <= 0x1D17A);
    case OlderTable::cjk_compatibility:
      return c == 0x2F868 || c == 0x2F874 || c == 0x2F91F || c == 0x2F95F || c == 0x2F9BF;
  }
  return false;
}

// The code points of well-formed UTF-8.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

// The input must equal the data's "input" text byte for byte, because lookup is by exact string.
struct IdnaException {
  std::string_view input;  // UTF-8
  OlderTable reason;
};

// Each input is paired with the reason the test checks for it. The test requires every entry to
// occur in the data and to hold at least one code point of its reason.
const IdnaException kIdnaExceptions[] = {
    {"\xef\xa5\x91\xf0\xaf\xa1\xa8\xf0\xaf\xa1\xb4\xf0\xaf\xa4\x9f\xf0\xaf\xa5\x9f\xf0\xaf\xa6\xbf",
     OlderTable::cjk_compatibility},
    {"=\xcc\xb8\xe1\xa2\x99>\xcc\xb8.\xe1\x84\x89\xe1\x85\xa9\xe1\x86\xbe-\xe1\xa1\xb4\xe1\x82\xa0",
     OlderTable::georgian_capital},
    {"\xe2\x89\xa0\xe1\xa2\x99\xe2\x89\xaf.\xec\x86\xa3-\xe1\xa1\xb4\xe1\x82\xa0",
     OlderTable::georgian_capital},
    {"\xf0\x9e\xa4\xa5\xf3\xa0\x85\xae\xef\xbc\x8e\xe1\xa1\x84\xe1\x82\xae", OlderTable::georgian_capital},
    {"\xf0\x9e\xa4\xa5\xf3\xa0\x85\xae.\xe1\xa1\x84\xe1\x82\xae", OlderTable::georgian_capital},
    {"\xf0\x9e\xa4\x83\xf3\xa0\x85\xae.\xe1\xa1\x84\xe1\x82\xae", OlderTable::georgian_capital},
    {"\xf0\x9e\xa4\x83.\xe1\xa1\x84\xe1\x82\xae", OlderTable::georgian_capital},
    {"\xf0\x9e\xa4\x83\xf3\xa0\x85\xae\xef\xbc\x8e\xe1\xa1\x84\xe1\x82\xae", OlderTable::georgian_capital},
    {"\xf0\x9e\xa4\xa5.\xe1\xa1\x84\xe1\x82\xae", OlderTable::georgian_capital},
    {"\xc3\x9f\xef\xbd\xa1\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"\xc3\x9f\xe3\x80\x82\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"SS\xe3\x80\x82\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"Ss\xe3\x80\x82\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"SS.\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"Ss.\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"SS\xef\xbd\xa1\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"Ss\xef\xbd\xa1\xf0\x90\x8b\xb3\xe1\x82\xac\xe0\xbe\xb8", OlderTable::georgian_capital},
    {"\xe1\x82\xba\xf0\x90\x8b\xb8\xf3\xa0\x84\x84\xe3\x80\x82\xf0\x9d\x9f\x9d\xed\x9f\xb6\xe1\x80\xba",
     OlderTable::georgian_capital},
    {"\xe1\x82\xba\xf0\x90\x8b\xb8\xf3\xa0\x84\x84\xe3\x80\x82"
     "5\xed\x9f\xb6\xe1\x80\xba",
     OlderTable::georgian_capital},
    {"\xe1\x82\xba\xf0\x90\x8b\xb8.5\xed\x9f\xb6\xe1\x80\xba", OlderTable::georgian_capital},
    {"\xea\xa1\x86\xe3\x80\x82\xe2\x86\x83\xe0\xbe\xb5\xeb\x86\xae-", OlderTable::cased_letter},
    {"\xea\xa1\x86\xe3\x80\x82\xe2\x86\x83\xe0\xbe\xb5\xe1\x84\x82\xe1\x85\xaa\xe1\x87\x81-",
     OlderTable::cased_letter},
    {"\xe2\x84\xb2\xe1\x9f\x92.=\xcc\xb8", OlderTable::cased_letter},
    {"\xe2\x84\xb2\xe1\x9f\x92.\xe2\x89\xa0", OlderTable::cased_letter},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6\xef\xbc\x8e\xeb\x88\xb5", OlderTable::cased_letter},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6\xef\xbc\x8e\xe1\x84\x82\xe1\x85\xaf\xe1\x86\xbc",
     OlderTable::cased_letter},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6.\xeb\x88\xb5", OlderTable::cased_letter},
    {"\xea\xa7\x90\xd3\x80\xe1\xae\xaa\xe0\xa3\xb6.\xe1\x84\x82\xe1\x85\xaf\xe1\x86\xbc",
     OlderTable::cased_letter},
    {"\xe3\x80\x82\xe3\x80\x82\xe1\x82\xa3\xe2\x89\xaf", OlderTable::georgian_capital},
    {"\xe3\x80\x82\xe3\x80\x82\xe1\x82\xa3>\xcc\xb8", OlderTable::georgian_capital},
    {"\xda\xb9\xef\xbc\x8e\xe1\xa1\xb3\xe1\x85\x9f", OlderTable::ignored},
    {"\xda\xb9.\xe1\xa1\xb3\xe1\x85\x9f", OlderTable::ignored},
    {"SS\xea\xab\xb6\xe1\xa2\xa5.\xe2\x8a\xb6\xe1\x83\x81\xe1\x82\xb6", OlderTable::georgian_capital},
    {"Ss\xea\xab\xb6\xe1\xa2\xa5.\xe2\x8a\xb6\xe1\x83\x81\xe2\xb4\x96", OlderTable::georgian_capital},
    {"\xe1\x82\xba.\xce\xa3", OlderTable::georgian_capital},
    {"\xe1\x82\xba.\xcf\x82", OlderTable::georgian_capital},
    {"\xe1\x82\xba.\xcf\x83", OlderTable::georgian_capital},
    {"\xe1\x82\xa1\xe7\x95\x9d.<\xcc\xb8", OlderTable::georgian_capital},
    {"\xe1\x82\xa1\xe7\x95\x9d.\xe2\x89\xae", OlderTable::georgian_capital},
    {"\xf0\x9f\x95\xbc\xef\xbc\x8e\xef\xbe\xa0", OlderTable::ignored},
    {"\xf0\x9f\x95\xbc.\xe1\x85\xa0", OlderTable::ignored},
    {"\xcf\x82\xe1\x83\x85\xe3\x80\x82\xdd\x9a", OlderTable::georgian_capital},
    {"\xce\xa3\xe1\x83\x85\xe3\x80\x82\xdd\x9a", OlderTable::georgian_capital},
    {"\xce\xa3\xe1\x83\x85.\xdd\x9a", OlderTable::georgian_capital},
    {"\xf0\x90\xa9\x97.\xe1\x82\xa9\xe1\x82\xb5", OlderTable::georgian_capital},
    {"\xf0\x90\xa9\x97.\xe1\x82\xa9\xe2\xb4\x95", OlderTable::georgian_capital},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0\xe2\x89\xae\xc3\x9f\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0<\xcc\xb8\xc3\x9f\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0\xe2\x89\xaeSS\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0<\xcc\xb8SS\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0\xe2\x89\xaeSs\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5\xe3\x80\x82\xdb\xb0<\xcc\xb8Ss\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5.\xdb\xb0<\xcc\xb8SS\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5.\xdb\xb0\xe2\x89\xaeSS\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5.\xdb\xb0\xe2\x89\xaeSs\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb5.\xdb\xb0<\xcc\xb8Ss\xdd\x85", OlderTable::georgian_capital},
    {"\xe1\x82\xb6\xcd\xa6.", OlderTable::georgian_capital},
    {"\xe0\xa2\xbb.\xe1\x82\xa3\xf0\x9e\x80\x92", OlderTable::georgian_capital},
    {"\xe6\x94\x8c\xea\xaf\xad.\xe1\xa2\x96-\xe1\x82\xb8", OlderTable::georgian_capital},
    {"\xf0\x9f\x82\xb4\xe1\x82\xab.\xe2\x89\xae", OlderTable::georgian_capital},
    {"\xf0\x9f\x82\xb4\xe1\x82\xab.<\xcc\xb8", OlderTable::georgian_capital},
    {"\xf0\x9d\x85\xb5\xe3\x80\x82"
     "9\xf0\x9e\x80\x88\xe4\xac\xba"
     "1.",
     OlderTable::ignored},
    {"\xe1\x9e\xb4.\xec\xae\x87-", OlderTable::ignored},
    {"\xe1\x9e\xb4.\xe1\x84\x8d\xe1\x85\xb0\xe1\x86\xae-", OlderTable::ignored},
    {"\xe1\x83\x81\xe1\x82\xb1"
     "6\xcc\x98\xe3\x80\x82\xc3\x9f\xe1\xac\x83",
     OlderTable::georgian_capital},
    {"\xe1\x83\x81\xe1\x82\xb1"
     "6\xcc\x98\xe3\x80\x82SS\xe1\xac\x83",
     OlderTable::georgian_capital},
    {"\xe1\x83\x81\xe2\xb4\x91"
     "6\xcc\x98\xe3\x80\x82Ss\xe1\xac\x83",
     OlderTable::georgian_capital},
    {"\xe1\x83\x81\xe1\x82\xb1"
     "6\xcc\x98.SS\xe1\xac\x83",
     OlderTable::georgian_capital},
    {"\xe1\x83\x81\xe2\xb4\x91"
     "6\xcc\x98.Ss\xe1\xac\x83",
     OlderTable::georgian_capital},
};

// What a parse gave, in one comparable text.
std::string outcome(const platform::Result<url::Url>& parsed) {
  // One text for both outcomes, so a mismatch shows whether a host or a refusal came back, and
  // which.
  return parsed ? "host " + parsed->hostname() : "refused: " + parsed.error();
}

TEST(UrlConformance, EveryIdnaTestEntryThroughTheHostParser) {
  if (!system_has_icu()) GTEST_SKIP() << "the system has no ICU";
  json cases = load("IdnaTestV2.json");
  std::map<std::string_view, OlderTable> exceptions;
  // The map's string_views point into the static table, so they stay valid for the whole test.
  for (const auto& e : kIdnaExceptions) exceptions.emplace(e.input, e.reason);
  int checked = 0;
  std::set<std::string_view> excepted;
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;
    std::string input = entry.at("input");
    if (input.empty()) continue;  // an empty host cannot be written into a URL
    SCOPED_TRACE("input: " + input + " " + entry.value("comment", ""));
    auto parsed = url::parse("https://" + input + "/x");
    const json& expected = entry.at("output");
    if (auto exception = exceptions.find(input); exception != exceptions.end()) {
      // A set, so an input occurring more than once in the data is counted once.
      excepted.insert(exception->first);
      EXPECT_EQ(outcome(parsed), "refused: invalid international domain name");
      EXPECT_TRUE(expected.is_string()) << "the standard refuses it too: drop it from the exceptions";
      auto points = code_points(input);
      EXPECT_TRUE(std::any_of(points.begin(), points.end(), [&](char32_t c) {
        return is_changed_code_point(c, exception->second);
      })) << "holds no code point of its stated reason";
      continue;
    }
    // Counts only entries checked against the data's expected output; excepted entries are left
    // out.
    ++checked;
    if (expected.is_null()) {
      EXPECT_FALSE(parsed) << "parsed with host " << parsed->hostname();
    } else {
      EXPECT_EQ(outcome(parsed), "host " + expected.get<std::string>());
    }
  }
  // The set size equals the table size only if every exception was met, so a stale entry fails the
  // test.
  EXPECT_EQ(excepted.size(), std::size(kIdnaExceptions)) << "an exception the data no longer holds";
  EXPECT_GT(checked, 2500);
}

}  // namespace
