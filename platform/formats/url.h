#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser with an optional base, the
// serializer, the API's component getters and origins. Hosts go through IDNA (UTS #46 in the system's
// ICU). Every failure is reported with one of the fixed descriptions below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::url {

// The descriptions a failed parse reports.
namespace failure {
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_idna = "invalid international domain name";
// A name that needs IDNA (not ASCII, or with an "xn--" label) on a system without a usable ICU.
inline constexpr std::string_view no_icu =
    "international domain names need the system's ICU (icu.dll, Windows 10 version 1903 or later), which "
    "this system does not have";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_character = "invalid domain character";
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view overflow = "URLs more than 4 GB are not supported";
}  // namespace failure

// (scheme, host, port) for http, https, ws, wss and ftp; otherwise opaque. An opaque origin equals only
// itself: copies of one parsed URL share it, two separate parses never do.
class Origin {
 public:
  bool is_opaque() const { return opaque_id_ != 0; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // serialized host
  std::optional<std::uint16_t> port() const { return port_; }
  std::string serialize() const;  // "null" for an opaque origin
  friend bool operator==(const Origin& a, const Origin& b) {
    if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
    return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
  }

 private:
  friend class Url;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::uint64_t opaque_id_ = 0;
};

// A parsed URL record. Components are kept in their serialized (percent-encoded) form.
class Url {
 public:
  std::string href() const;
  std::string protocol() const { return scheme_ + ':'; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;
  std::string hostname() const { return host_.value_or(std::string()); }
  std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string pathname() const { return path_; }
  std::string search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }
  std::string hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }
  const std::string& scheme() const { return scheme_; }
  Origin origin() const;

 private:
  friend class Parser;
  friend Result<Url> parse(std::string_view, const Url*);
  Url() = default;
  std::size_t href_size() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized; "" is the empty host
  std::optional<std::uint16_t> port_;
  // The path list serialized: each segment preceded by "/", so [] is "" and [""] is "/". An opaque path
  // is kept as it is.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::uint64_t opaque_origin_id_ = 0;
};

// The basic URL parser followed by nothing else: no state override, UTF-8 only.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// UTS #46 ToASCII as the URL Standard's "domain to ASCII" uses it (CheckHyphens off, CheckBidi and
// CheckJoiners on, nontransitional; be_strict turns on the STD3 ASCII rules and the DNS length checks).
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict);

namespace detail {
// Shared between the parser and the host code.
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);
// The host parser: the serialized host ("[...]" for IPv6) or a failure description.
Result<std::string> parse_host(std::string_view input, bool is_opaque);
// ASCII with no label starting with "xn--": domain to ASCII only lower-cases it.
bool is_plain_ascii_domain(std::string_view domain);
// The parts of `s` between dots, empty parts included.
std::vector<std::string_view> split_on_dots(std::string_view s);
}  // namespace detail

}  // namespace platform::url
