/*
 * Reads a release document with a streaming JSON reader and turns it into a Release for one
 * platform target; it also parses semantic versions and ranks them. read_release walks the text
 * once through read_document, read_platforms and read_entry, which record only the members they
 * know into a shared Document and skip the rest. Each recorded value is a Member that says whether
 * the member was given, null, or a text. Only after the walk does read_release judge what was
 * recorded, so malformed JSON and a repeated known member are reported before any missing or
 * mistyped member.
 */
#include "platform/update/update_release.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "platform/formats/json_reader.h"
#include "platform/formats/url.h"

namespace platform::updater {

namespace {

// True only for a non-empty run of ASCII digits, so the empty part in "1..2" is not a number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Refuses leading zeros, as semantic versioning does: "01" is refused and "0" passes. from_chars
  // reports result_out_of_range above 2^64−1, so "18446744073709551616" also yields none.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Always returns at least one part and keeps empty ones: "1.2." gives "1", "2", "", and "" gives a
// single empty part. Callers refuse empty parts through is_digits or identifier_chars.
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

// The identifier alphabet is ASCII letters, digits and '-', with at least one character.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

using json::Reader;

// One member's value as the release document gave it: absent, null, a text, or some other kind.
struct Member {
  // Set whenever read_member ran. A number, boolean, object or array leaves `given` true with
  // neither `null` nor `text`, and optional_text reports that as "not a text".
  bool given = false;
  bool null = false;
  std::optional<std::string> text;
};

// Reads a member's value, keeping a text and noting null; any other kind is skipped.
Member read_member(Reader& r) {
  Member m;
  m.given = true;
  // Only a string value is kept as text; every other kind is consumed so the walk can go on to the
  // next key.
  if (r.peek() == '"') {
    m.text.emplace();
    r.read_string(*m.text);
  } else if (r.read_null()) {
    m.null = true;
  } else {
    r.skip_value();
  }
  return m;
}

// A member this system reads, given twice: "{path}{name}".
struct GivenTwice {
  std::string member;
};

// Walks the members of the object at the reader. `member(key)` reads the value of a member it knows
// and answers true, or answers false and leaves the value to be skipped. A known member given twice
// throws GivenTwice; malformed JSON throws json::ReadError.
template <class ReadMember>
void read_object(Reader& r, std::string_view path, ReadMember&& member) {
  r.enter();
  r.eat();
  // Holds only the names the callback accepted. An unknown member given twice is therefore skipped
  // both times rather than refused, and the linear search runs over at most the few names a
  // callback knows.
  std::vector<std::string> seen;
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key)) {
    std::string name(key);
    r.colon();
    // The check runs before the callback, so a second value of a known member is never read. The
    // thrown name is the path plus the key, for example "platforms.linux-x86_64.url".
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) throw GivenTwice{std::string(path) + name};
    if (member(name)) {
      seen.push_back(std::move(name));
    } else {
      r.skip_value();
    }
  }
  r.end_map();
  r.leave();
}

// The members of a release document that this system reads, as given.
struct Document {
  // platforms_object is set only when "platforms" was an object. entry_given is set whenever the
  // target's key appeared, even with a non-object value, so read_release can tell "no package"
  // apart from "malformed package".
  Member version, notes, pub_date;
  bool platforms_object = false;
  bool entry_given = false, entry_object = false;
  Member url, signature;
};

void read_entry(Reader& r, std::string_view path, Document& doc) {
  doc.entry_given = true;
  // A non-object entry is skipped and entry_object stays false; read_release later reports it as
  // needing a "url" and a "signature" text.
  if (r.peek() != '{') {
    r.skip_value();
    return;
  }
  doc.entry_object = true;
  read_object(r, path, [&](const std::string& key) {
    if (key == "url") {
      doc.url = read_member(r);
    } else if (key == "signature") {
      doc.signature = read_member(r);
    } else {
      return false;
    }
    return true;
  });
}

void read_platforms(Reader& r, std::string_view target, Document& doc) {
  if (r.peek() != '{') {
    r.skip_value();
    return;
  }
  doc.platforms_object = true;
  // With target "linux-x86_64" the path is "platforms.linux-x86_64.", so a repeated "signature" in
  // that entry is reported as "platforms.linux-x86_64.signature".
  const std::string entry_path = "platforms." + std::string(target) + ".";
  read_object(r, "platforms.", [&](const std::string& key) {
    // Entries for other platforms are skipped unread, so they may be malformed or repeated without
    // effect. The target's own key given twice is refused as "platforms.<target>".
    if (key != target) return false;
    read_entry(r, entry_path, doc);
    return true;
  });
}

void read_document(Reader& r, std::string_view target, Document& doc) {
  // The top-level path is empty, so a repeated "version" is reported under that bare name.
  read_object(r, "", [&](const std::string& key) {
    if (key == "version") {
      doc.version = read_member(r);
    } else if (key == "notes") {
      doc.notes = read_member(r);
    } else if (key == "pub_date") {
      doc.pub_date = read_member(r);
    } else if (key == "platforms") {
      read_platforms(r, target, doc);
    } else {
      return false;
    }
    return true;
  });
}

// An absent or null member yields an empty optional, a string yields its text, and any other kind
// is an error naming the member.
Result<std::optional<std::string>> optional_text(const Member& m, const char* name) {
  if (!m.given || m.null) return std::optional<std::string>();
  if (!m.text) return err(std::string("the release document's \"") + name + "\" is not a text");
  return std::optional<std::string>(*m.text);
}

}  // namespace

// The build part is cut at the first '+' before the pre-release is cut at the first '-', so a
// hyphen inside build metadata ("1.0.0+build-7") is not read as a pre-release. Example:
// "v1.2.3-rc.1+sha.5" gives build "sha.5", pre_release ["rc", "1"] and core 1, 2, 3.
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
      // Numeric pre-release identifiers may not have leading zeros ("rc.01" is refused), whereas
      // build identifiers may ("+001").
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

// Worked order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0. Build metadata is never read
// here, so 1.0.0+a and 1.0.0+b are equal.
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
      // Example "9" against "10": sizes 1 and 2 give less. This holds only because parse_version
      // refused leading zeros.
      c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;  // no leading zeros: longer is larger
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric ranks lower
    } else {
      c = x <=> y;  // ASCII order
    }
    if (c != 0) return c;
  }
  // When every shared identifier is equal, the version with more identifiers ranks higher, so
  // alpha < alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

Result<Release> read_release(std::string_view text, std::string_view target) {
  Document doc;
  Reader r(text);
  try {
    // A non-object top-level value is still skipped to the end. Malformed text therefore throws
    // ReadError and is reported as invalid JSON rather than as "not a JSON object".
    if (r.peek() != '{') {
      r.skip_value();
      r.end();
      return err("the release document is not a JSON object");
    }
    read_document(r, target, doc);
    r.end();
  } catch (const json::ReadError&) {
    return err("the release document is not valid JSON");
  } catch (const GivenTwice& twice) {
    return err("the release document gives \"" + twice.member + "\" twice");
  }

  Release release;
  // A version that is absent, null or of another kind fails with this same message.
  if (!doc.version.text) return err("the release document has no \"version\" text");
  release.version = *doc.version.text;
  // The text is parsed only to check it; the release keeps it as announced, leading "v" included.
  if (!parse_version(release.version))
    return err("the release document's version \"" + release.version + "\" is not a semantic version");
  auto notes = optional_text(doc.notes, "notes");
  if (!notes) return std::move(notes).take_error();
  release.notes = std::move(*notes);
  auto pub_date = optional_text(doc.pub_date, "pub_date");
  if (!pub_date) return std::move(pub_date).take_error();
  release.pub_date = std::move(*pub_date);

  // The checks run from the outside in, so the error names the outermost member that is absent or
  // malformed.
  if (!doc.platforms_object) return err("the release document has no \"platforms\" object");
  if (!doc.entry_given) return err("the release document has no package for " + std::string(target));
  if (!doc.entry_object || !doc.url.text || !doc.signature.text) {
    return err("the release document's package for " + std::string(target) +
               " needs a \"url\" and a \"signature\" text");
  }
  release.url = *doc.url.text;
  release.signature = *doc.signature.text;
  auto parsed = platform::url::parse(release.url);
  if (!parsed) return err("the update package address " + release.url + " does not parse: " + parsed.error());
  // Any scheme other than https is refused, for example an http address.
  if (parsed->scheme() != "https")
    return err("the update package address " + release.url + " does not use https");
  return release;
}

// Chosen at build time: every build that is neither Windows nor aarch64 reports "linux-x86_64".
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
