/*
 * Defines the JSON messages between the program and the update-transfer process. The program
 * encodes a Request, and frame prefixes it with a 4-byte little-endian length; the process reads
 * it with decode_request. The process answers with the encoded Answer, which the program reads
 * back with decode_answer after checking its length against max_answer. Members checks one field
 * at a time and words each failure with the member's name, so each decoder returns the first
 * failing member's error. Durations travel as whole milliseconds and sizes as unsigned JSON
 * numbers.
 */
#include "platform/update/transfer_protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "platform/formats/url.h"

namespace platform::updater::transfer {

namespace {

using nlohmann::json;

std::int64_t millis(Duration d) {
  // Truncates toward zero: 1500 microseconds travel as 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

const char* kind_name(Answer::Kind kind) {
  switch (kind) {
    case Answer::Kind::kNone: return "none";
    case Answer::Kind::kRelease: return "release";
    case Answer::Kind::kPackage: return "package";
    case Answer::Kind::kError: return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

json optional_text(const std::optional<std::string>& text) {
  // An absent text travels as JSON null, which Members::optional_text reads back as absent.
  return text ? json(*text) : json(nullptr);
}

// Reading a member of an object; each failure is one text naming the member.
class Members {
 public:
  explicit Members(const json& object) : object_(object) {}

  const json* find(const char* name) const {
    auto it = object_.find(name);
    // Returns null rather than failing, so each caller decides whether a missing member is an
    // error.
    return it == object_.end() ? nullptr : &*it;
  }
  Result<std::string> text(const char* name) const {
    const auto* value = find(name);
    if (!value || !value->is_string()) return err(std::string("\"") + name + "\" is not a text");
    return value->get<std::string>();
  }
  Result<std::optional<std::string>> optional_text(const char* name) const {
    const auto* value = find(name);
    // A missing member and an explicit null both read as an absent text.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return err(std::string("\"") + name + "\" is not a text");
    return std::optional<std::string>(value->get<std::string>());
  }
  Result<std::uint64_t> count(const char* name) const {
    const auto* value = find(name);
    // Only non-negative integers pass this check: -1 and 1.5 are both refused as counts.
    if (!value || !value->is_number_unsigned()) return err(std::string("\"") + name + "\" is not a count");
    return value->get<std::uint64_t>();
  }

 private:
  const json& object_;
};

Result<json> parse_object(std::string_view text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  auto parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return err("not a JSON object");
  return parsed;
}

json encode_limits(const Limits& limits) {
  return {{"feedMs", millis(limits.feed)},
          {"downloadMs", millis(limits.download)},
          {"stallWindowMs", millis(limits.stall_window)},
          {"stallBytes", limits.stall_bytes},
          {"feedBytes", limits.feed_bytes},
          {"packageBytes", limits.package_bytes}};
}

Result<Limits> decode_limits(const json* value) {
  if (!value || !value->is_object()) return err("\"limits\" is not an object");
  Members m(*value);
  Limits limits;
  // A bound of more than a year is no bound the program sets; it would overflow the clock's type.
  constexpr std::uint64_t kLongest = 366ull * 24 * 3600 * 1000;
  // The pairs point at the Limits fields, so all three durations share one read-and-bound check
  // and are written through the pointers.
  for (auto [name, field] : {std::pair{"feedMs", &limits.feed}, std::pair{"downloadMs", &limits.download},
                             std::pair{"stallWindowMs", &limits.stall_window}}) {
    auto ms = m.count(name);
    if (!ms) return std::move(ms).take_error();
    if (*ms > kLongest) return err(std::string("\"") + name + "\" is longer than a year");
    *field = std::chrono::milliseconds(*ms);
  }
  auto stall_bytes = m.count("stallBytes");
  auto feed_bytes = m.count("feedBytes");
  auto package_bytes = m.count("packageBytes");
  // All three counts are read before any is checked; the first failure in the order stallBytes,
  // feedBytes, packageBytes is the one reported.
  for (auto* each : {&stall_bytes, &feed_bytes, &package_bytes})
    if (!*each) return std::move(*each).take_error();
  limits.stall_bytes = static_cast<std::size_t>(*stall_bytes);
  limits.feed_bytes = *feed_bytes;
  limits.package_bytes = *package_bytes;
  return limits;
}

}  // namespace

std::uint32_t max_answer(const Limits& limits) {
  // Its release's texts come from a document of at most feed_bytes, and are written back no longer than
  // they stood there; error texts name each endpoint with a short description.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * limits.feed_bytes + (64u << 10), 64u << 20));
}

std::string frame(std::string_view body) {
  // Example: a 300-byte body gets the header bytes 0x2C, 0x01, 0, 0, least significant byte first.
  auto size = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

std::string encode(const Request& request) {
  json out = {{"kind", request.kind == Request::Kind::kRelease ? "release" : "package"},
              {"limits", encode_limits(request.limits)},
              {"extraCaFile", optional_text(request.extra_ca_file)}};
  // A release request carries only its endpoints and a package request only its url, as
  // decode_request expects.
  if (request.kind == Request::Kind::kRelease)
    out["endpoints"] = request.endpoints;
  else
    out["url"] = request.url;
  return out.dump();
}

Result<Request> decode_request(std::string_view text) {
  auto parsed = parse_object(text);
  if (!parsed) return std::move(parsed).take_error();
  Members m(*parsed);
  Request request;
  auto kind = m.text("kind");
  if (!kind) return std::move(kind).take_error();
  if (*kind == "release") {
    request.kind = Request::Kind::kRelease;
    const auto* endpoints = m.find("endpoints");
    if (!endpoints || !endpoints->is_array()) return err("\"endpoints\" is not a list");
    // An empty list passes; each element must be a text.
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string()) return err("\"endpoints\" holds something other than a text");
      request.endpoints.push_back(endpoint.get<std::string>());
    }
  } else if (*kind == "package") {
    request.kind = Request::Kind::kPackage;
    auto url = m.text("url");
    if (!url) return std::move(url).take_error();
    request.url = std::move(*url);
  } else {
    return err("no request of the kind \"" + *kind + "\"");
  }
  // The limits are decoded after the kind's own fields, so a request with both a bad url and bad
  // limits reports the url.
  auto limits = decode_limits(m.find("limits"));
  if (!limits) return std::move(limits).take_error();
  request.limits = *limits;
  auto ca = m.optional_text("extraCaFile");
  if (!ca) return std::move(ca).take_error();
  request.extra_ca_file = std::move(*ca);
  return request;
}

std::string encode(const Answer& answer) {
  json out = {{"kind", kind_name(answer.kind)}};
  switch (answer.kind) {
    // A "none" answer carries only its kind, and a package answer only its size; the package bytes
    // travel outside the JSON.
    case Answer::Kind::kNone: break;
    case Answer::Kind::kRelease:
      out["version"] = answer.release.version;
      out["notes"] = optional_text(answer.release.notes);
      out["pubDate"] = optional_text(answer.release.pub_date);
      out["url"] = answer.release.url;
      out["signature"] = answer.release.signature;
      break;
    case Answer::Kind::kPackage: out["size"] = answer.size; break;
    case Answer::Kind::kError: out["error"] = answer.error; break;
  }
  // Texts that are not UTF-8 (an error text quoting a server's bytes) are written with replacement
  // characters rather than refused.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Answer> decode_answer(std::string_view text) {
  auto parsed = parse_object(text);
  if (!parsed) return std::move(parsed).take_error();
  Members m(*parsed);
  auto kind = m.text("kind");
  if (!kind) return std::move(kind).take_error();
  Answer answer;
  if (*kind == "none") {
    answer.kind = Answer::Kind::kNone;
  } else if (*kind == "release") {
    answer.kind = Answer::Kind::kRelease;
    auto version = m.text("version");
    auto url = m.text("url");
    auto signature = m.text("signature");
    auto notes = m.optional_text("notes");
    auto pub_date = m.optional_text("pubDate");
    for (auto* each : {&version, &url, &signature})
      if (!*each) return std::move(*each).take_error();
    if (!notes) return std::move(notes).take_error();
    if (!pub_date) return std::move(pub_date).take_error();
    // The program checks the process's release before passing it on: the version must parse as a
    // semantic version and the package address must be https.
    if (!parse_version(*version)) return err("the version \"" + *version + "\" is not a semantic version");
    auto address = url::parse(*url);
    if (!address || address->scheme() != "https") return err("the package address " + *url + " is not https");
    answer.release = Release{std::move(*version), std::move(*notes), std::move(*pub_date), std::move(*url),
                             std::move(*signature)};
  } else if (*kind == "package") {
    answer.kind = Answer::Kind::kPackage;
    auto size = m.count("size");
    if (!size) return std::move(size).take_error();
    // The announced size is only recorded here; exchange compares it with package_bytes before it
    // allocates anything.
    answer.size = *size;
  } else if (*kind == "error") {
    answer.kind = Answer::Kind::kError;
    auto error = m.text("error");
    if (!error) return std::move(error).take_error();
    answer.error = std::move(*error);
  } else {
    return err("no answer of the kind \"" + *kind + "\"");
  }
  return answer;
}

}  // namespace platform::updater::transfer
