/*
 * Reads a release document for one platform target, and parses and ranks semantic versions, with
 * the same rules as the streaming reader. Here read_release first parses the whole text into an
 * nlohmann::json tree, without exceptions, and then looks members up by name. A member that is
 * absent is told apart from one that is null. Each check returns the first error it meets, in
 * order: JSON validity, object shape, version, notes, pub_date, platforms, the target's entry, its
 * url and signature, and the url's scheme.
 */
#include "platform/update_release.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/url.h"

namespace platform::updater {

namespace {

// True only for a non-empty run of ASCII digits.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused and "0" passes; a value above 2^64−1 makes from_chars fail, so it
  // yields none.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Keeps empty parts and always returns at least one, so "1..2" gives an empty middle part that
// callers refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// ASCII letters, digits and '-', with at least one character.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Returns a null pointer when the member is absent, so callers can tell absent apart from a JSON
// null through is_null.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Absent or null yields an empty optional, a string yields its text, and any other kind is an
// error naming the member.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* name) {
  auto value = member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return err(std::string("the release document's \"") + name + "\" is not a text");
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace

// Build metadata is cut at the first '+', then the pre-release at the first '-', then exactly
// three numeric core parts must remain: "1.0.0-rc-1" keeps "rc-1" as one identifier.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto part : split_dots(v.build)) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (!identifier_chars(part) || (is_digits(part) && part.size() > 1 && part[0] == '0'))
        return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Core numbers are compared first; a release ranks above its pre-releases; numeric identifiers
// rank by length, then by text; build metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above every pre-release of it.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;  // no leading zeros: longer is larger
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric ranks lower
    } else {
      c = x <=> y;  // ASCII order
    }
    if (c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

Result<Release> read_release(std::string_view json, std::string_view target) {
  // With allow_exceptions false, malformed input yields a discarded value instead of throwing, and
  // is_discarded is tested next.
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return err("the release document is not valid JSON");
  if (!doc.is_object()) return err("the release document is not a JSON object");
  Release release;
  auto version = member(doc, "version");
  // A version that is absent, null or of another kind all give this one message.
  if (version == nullptr || !version->is_string()) return err("the release document has no \"version\" text");
  release.version = version->get<std::string>();
  if (!parse_version(release.version))
    return err("the release document's version \"" + release.version + "\" is not a semantic version");
  auto notes = optional_text(doc, "notes");
  if (!notes) return std::move(notes).take_error();
  release.notes = std::move(*notes);
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return std::move(pub_date).take_error();
  release.pub_date = std::move(*pub_date);

  auto platforms = member(doc, "platforms");
  if (platforms == nullptr || !platforms->is_object())
    return err("the release document has no \"platforms\" object");
  // The target becomes a std::string only to supply the const char* that member takes.
  auto entry = member(*platforms, std::string(target).c_str());
  if (entry == nullptr) return err("the release document has no package for " + std::string(target));
  // A non-object entry leaves both pointers null and falls into the same "needs url and signature"
  // error.
  auto url = entry->is_object() ? member(*entry, "url") : nullptr;
  auto signature = entry->is_object() ? member(*entry, "signature") : nullptr;
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return err("the release document's package for " + std::string(target) +
               " needs a \"url\" and a \"signature\" text");
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  auto parsed = platform::url::parse(release.url);
  if (!parsed) return err("the update package address " + release.url + " does not parse: " + parsed.error());
  // Only https is accepted; the address is parsed first, so an unparsable one is reported with the
  // parser's own error.
  if (parsed->scheme() != "https")
    return err("the update package address " + release.url + " does not use https");
  return release;
}

// Fixed at build time: every build that is neither Windows nor aarch64 reports "linux-x86_64".
std::string_view current_target() {
#if defined(_WIN32)
  return "windows-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

}  // namespace platform::updater
