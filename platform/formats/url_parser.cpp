// The basic URL parser: one member function per state of the standard's state machine, in its order.
// The input is walked byte by byte. Every byte of a non-ASCII code point is in every percent-encode set,
// so encoding byte by byte gives what encoding code point by code point gives.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/url.h"
#include "platform/formats/utf8.h"

namespace platform::url {
namespace {

// Percent-encode sets as byte tables; bytes above 0x7E are in all of them.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Bytes below 0x20 or above 0x7E, DEL included, belong to every set. The sets then nest: query
// lies inside special_query and inside path, and path lies inside userinfo, while fragment and
// c0_control stand apart. For example '\'' is encoded only in special queries, and '/' only in
// userinfo.
constexpr bool in_set(EncodeSet set, unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(EncodeSet::query, c) || c == '\'';
    case EncodeSet::path:
      return in_set(EncodeSet::query, c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range '[' to '^' takes in '[', '\\', ']' and '^'.
      return in_set(EncodeSet::path, c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a value outside the enumerators; answering true makes such a byte encoded.
  return true;
}

// Row i is the set whose enumerator has value i, so the count of 6 and the order of EncodeSet must
// stay in step. The whole table is computed at compile time.
constexpr std::array<std::array<bool, 256>, 6> make_tables() {
  std::array<std::array<bool, 256>, 6> tables{};
  for (int set = 0; set < 6; ++set)
    for (int c = 0; c < 256; ++c)
      tables[static_cast<std::size_t>(set)][static_cast<std::size_t>(c)] =
          in_set(static_cast<EncodeSet>(set), static_cast<unsigned char>(c));
  return tables;
}
// percent_encode reads one entry here instead of running in_set's switch for every byte.
constexpr auto kEncodeTables = make_tables();

// Appends c unchanged when it is outside the set, else as '%' and two uppercase hex digits: a
// space in the query set gives "%20", and the byte 0xC3 gives "%C3".
inline void percent_encode(char c, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Going through unsigned char keeps bytes from 0x80 up as indexes 128 to 255 instead of negative
  // values.
  auto u = static_cast<unsigned char>(c);
  if (!kEncodeTables[static_cast<std::size_t>(set)][u]) {
    out.push_back(c);
    return;
  }
  const char encoded[3] = {'%', kHex[u >> 4], kHex[u & 0xF]};
  out.append(encoded, 3);
}

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alphanumeric(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
// Takes int so it can be fed c() directly; only 'A' to 'Z' change.
char ascii_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}
// Compared as unsigned, so bytes from 0x80 up, which are parts of non-ASCII code points, are never
// trimmed.
bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Matching "%2e" in any case makes "%2E" count as a dot too. percent_encode leaves '%' as it is in
// the path set, so the typed form reaches these checks.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}
// Every mix of "." and "%2e" in a two-part segment counts, e.g. ".%2E".
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

// "C:" and "c|" both qualify; only the ':' form is normalized.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// True for "C:", "C:/x" and "C:?q", false for "C:x" or "CC:".
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// "file" is special but has no tuple origin, so run gives file URLs an opaque origin id.
bool has_tuple_origin(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Shared by all parses on all threads; fetch_add in run hands each URL without a tuple origin its
// own id, the first being 1.
std::atomic<std::uint64_t> next_opaque_origin_id{1};

Error failed(std::string_view description) {
  return err(std::string(description));
}

}  // namespace

namespace detail {

// Compared exactly; scheme_state has lowercased the scheme before it gets here.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// file and non-special schemes have no default port, so port_state never drops an explicit port
// for them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace detail

// run dispatches on state_ once per byte and then advances pointer_. A handler that wants the next
// state to see the same byte steps pointer_ back by one first, and one that consumes an extra byte
// steps it forward. States share url_, buffer_ and the flags below, so a Parser is good for one
// run, which moves url_ out.
class Parser {
 public:
  // Only views are kept: the input and base must outlive run(), and base may be null.
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}
  Result<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };
  // c() yields 0 to 255 for bytes, so -1 cannot collide with input.
  static constexpr int kEof = -1;
  // Each state answers nothing to go on, or the description of the failure.
  using Outcome = std::optional<std::string_view>;
  // The text is kept in failure_ so the string_view handed back stays valid after description is
  // gone; run turns it into an Error at once.
  Outcome fail(std::string description) {
    failure_ = std::move(description);
    return failure_;
  }

  // Past the end it reads kEof. run advances pointer_ before every next call, so a pointer_
  // stepped back to -1 is never read.
  int c() const {
    return pointer_ < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
               : kEof;
  }
  // The text after the current code point.
  std::string_view remaining() const {
    // At or past the last byte this is an empty view, so starts_with simply answers false at the
    // end.
    auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? input_.substr(next) : std::string_view();
  }
  // The text from the current code point on.
  std::string_view rest() const {
    auto at = static_cast<std::size_t>(pointer_);
    return at < input_.size() ? input_.substr(at) : std::string_view();
  }
  bool special() const { return special_; }
  // A backslash stands for a slash only in special schemes: "http:\\h" has an authority, while
  // "foo:\\h" becomes an opaque path.
  bool is_special_backslash() const { return special_ && c() == '\\'; }
  // Covers EOF, '/', '?', '#' and, for special schemes, '\\'.
  bool ends_authority() const {
    int ch = c();
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || is_special_backslash();
  }

  // Every change of url_.scheme_ goes through here, so special_ always matches it.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = detail::is_special_scheme(url_.scheme_);
  }
  // Needs base_ set. The opaque flag comes along, so an opaque base path stays opaque.
  void copy_path_from_base() {
    url_.path_ = base_->path_;
    url_.opaque_path_ = base_->opaque_path_;
  }
  bool path_is_empty() const { return url_.path_.empty(); }
  // Paths are stored as "/seg1/seg2", so the first segment of "/C:/x" is "C:"; an empty path gives
  // an empty view.
  std::string_view first_path_segment(const Url& url) const {
    std::string_view path = url.path_;
    if (path.empty()) return {};
    path.remove_prefix(1);
    return path.substr(0, path.find('/'));
  }
  // Each segment carries its own leading '/': appending "" then "a" then "" gives "/a/".
  void append_path_segment(std::string_view segment) {
    url_.path_ += '/';
    url_.path_ += segment;
  }
  void shorten_path();

  Outcome scheme_start_state();
  Outcome scheme_state();
  Outcome no_scheme_state();
  Outcome special_relative_or_authority_state();
  Outcome path_or_authority_state();
  Outcome relative_state();
  Outcome relative_slash_state();
  Outcome special_authority_slashes_state();
  Outcome special_authority_ignore_slashes_state();
  Outcome authority_state();
  Outcome host_state();
  Outcome port_state();
  Outcome file_state();
  Outcome file_slash_state();
  Outcome file_host_state();
  Outcome path_start_state();
  Outcome path_state();
  Outcome opaque_path_state();
  Outcome query_state();
  Outcome fragment_state();

  std::string_view input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Scratch text used by the states in turn: scheme letters, authority, host, port digits, one
  // path segment. It is cleared once its contents are used, except that a drive letter found by
  // file_host_state is left for path_state.
  std::string buffer_;
  // Set by the first '@', so a later '@' in the authority is kept as "%40" in the credentials.
  bool at_sign_seen_ = false;
  // While inside "[...]", a ':' belongs to an IPv6 literal rather than starting the port.
  bool inside_brackets_ = false;
  // The first ':' before an '@' switches credential bytes from username to password; later ones
  // are encoded.
  bool password_token_seen_ = false;
  bool special_ = false;
  // Signed so it can step back to -1 before the first byte.
  std::ptrdiff_t pointer_ = 0;
  std::string failure_;
};

// Drops the last segment by cutting at the last '/': "/a/b" becomes "/a", and "/a" becomes "". A
// file path that is a single normalized drive letter segment, such as "/C:", is left alone so ".."
// cannot climb above the drive.
void Parser::shorten_path() {
  if (url_.scheme_ == "file" && !url_.path_.empty() && url_.path_.find('/', 1) == std::string::npos &&
      is_normalized_windows_drive_letter(first_path_segment(url_)))
    return;
  auto last = url_.path_.rfind('/');
  if (last != std::string::npos) url_.path_.erase(last);
}

// A non-letter first byte means no scheme; stepping back lets no_scheme_state see that same byte
// after run advances.
Parser::Outcome Parser::scheme_start_state() {
  if (is_ascii_alpha(c())) {
    buffer_ += ascii_lower(c());
    state_ = State::scheme;
  } else {
    state_ = State::no_scheme;
    --pointer_;
  }
  return std::nullopt;
}

// At ':' the buffered scheme is committed and the next state picked. The choices are: file; a
// special scheme equal to the base's, which may be relative; another special scheme, which expects
// "//"; a non-special one followed by '/'; or else an opaque path, as in "mailto:x".
Parser::Outcome Parser::scheme_state() {
  int ch = c();
  if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
    buffer_ += ascii_lower(ch);
  } else if (ch == ':') {
    set_scheme(std::move(buffer_));
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::file;
    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      url_.path_.clear();
      url_.opaque_path_ = true;
      state_ = State::opaque_path;
    }
  } else {
    // Any other byte before a ':', EOF included, means the text had no scheme, as in "a/b". After
    // run advances, the input is read again from byte 0 in no_scheme_state.
    buffer_.clear();
    state_ = State::no_scheme;
    pointer_ = -1;  // start over
  }
  return std::nullopt;
}

// Without a base nothing relative can resolve. With an opaque-path base only a fragment, such as
// "#x", can, taking the base's scheme, path and query. Otherwise the byte is reread in relative or
// file state, chosen by the base's scheme.
Parser::Outcome Parser::no_scheme_state() {
  if (!base_ || (base_->opaque_path_ && c() != '#')) return failure::relative_without_base;
  if (base_->opaque_path_ && c() == '#') {
    set_scheme(base_->scheme_);
    copy_path_from_base();
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (base_->scheme_ != "file") {
    state_ = State::relative;
    --pointer_;
  } else {
    state_ = State::file;
    --pointer_;
  }
  return std::nullopt;
}

// "//" means a new authority, the second slash being consumed here; anything else resolves against
// the base and is reread.
Parser::Outcome Parser::special_relative_or_authority_state() {
  if (c() == '/' && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    state_ = State::relative;
    --pointer_;
  }
  return std::nullopt;
}

// A second '/' means an authority; any other byte is reread as the path.
Parser::Outcome Parser::path_or_authority_state() {
  if (c() == '/') {
    state_ = State::authority;
  } else {
    state_ = State::path;
    --pointer_;
  }
  return std::nullopt;
}

Parser::Outcome Parser::relative_state() {
  set_scheme(base_->scheme_);
  if (c() == '/' || is_special_backslash()) {
    state_ = State::relative_slash;
    return std::nullopt;
  }
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
  copy_path_from_base();
  url_.query_ = base_->query_;
  if (c() == '?') {
    url_.query_ = std::string();
    state_ = State::query;
  } else if (c() == '#') {
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c() != kEof) {
    url_.query_.reset();
    shorten_path();
    state_ = State::path;
    --pointer_;
  }
  return std::nullopt;
}

Parser::Outcome Parser::relative_slash_state() {
  if (special() && (c() == '/' || c() == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (c() == '/') {
    state_ = State::authority;
  } else {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
    state_ = State::path;
    --pointer_;
  }
  return std::nullopt;
}

// Both branches lead to the same state, so missing slashes are tolerated: "http:h" still gets host
// "h". Without "//", the current byte is stepped back over to be reread.
Parser::Outcome Parser::special_authority_slashes_state() {
  if (c() == '/' && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    state_ = State::special_authority_ignore_slashes;
    --pointer_;
  }
  return std::nullopt;
}

// Swallows any run of '/' and '\\'; the first other byte is reread as the authority's start.
Parser::Outcome Parser::special_authority_ignore_slashes_state() {
  if (c() != '/' && c() != '\\') {
    state_ = State::authority;
    --pointer_;
  }
  return std::nullopt;
}

// Buffers raw authority bytes; at each '@' the buffer so far is encoded into the credentials.
// Since credentials are appended to, "a@b@h" gives username "a%40b", and "u:p:q@h" gives username
// "u" and password "p%3Aq".
Parser::Outcome Parser::authority_state() {
  if (c() == '@') {
    // '%', '4' and '0' are outside the userinfo set, so the prefix survives the encoding below
    // unchanged.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char code_point : buffer_) {
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(code_point, EncodeSet::userinfo, password_token_seen_ ? url_.password_ : url_.username_);
    }
    buffer_.clear();
  } else if (ends_authority()) {
    if (at_sign_seen_ && buffer_.empty()) return failure::empty_host;
    // The buffer holds one char per input byte, so this moves back to just before the host's first
    // byte, and after run advances, host_state rereads the host. For "h:1" ended by '/', the
    // pointer moves back four.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_ += static_cast<char>(c());
  }
  return std::nullopt;
}

// A ':' outside brackets ends the host and starts the port, so "[::1]:80" keeps its colons in the
// host. The buffer goes to parse_host, which is told the host is opaque for non-special schemes.
Parser::Outcome Parser::host_state() {
  if (c() == ':' && !inside_brackets_) {
    if (buffer_.empty()) return failure::empty_host;
    auto host = detail::parse_host(buffer_, !special());
    if (!host) return fail(std::move(host).take_error().text);
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::port;
  } else if (ends_authority()) {
    // Stepped back before the checks so path_start_state rereads the terminator.
    --pointer_;
    if (special() && buffer_.empty()) return failure::empty_host;
    auto host = detail::parse_host(buffer_, !special());
    if (!host) return fail(std::move(host).take_error().text);
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::path_start;
  } else {
    if (c() == '[') inside_brackets_ = true;
    if (c() == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c());
  }
  return std::nullopt;
}

Parser::Outcome Parser::port_state() {
  if (is_ascii_digit(c())) {
    buffer_ += static_cast<char>(c());
  } else if (ends_authority()) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char digit : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        // Checked after each digit, so "99999" fails at its fifth digit long before 32 bits could
        // overflow.
        if (port > 65535) return failure::invalid_port;
      }
      auto elided = detail::default_port(url_.scheme_);
      if (elided && *elided == port)
        url_.port_.reset();
      else
        url_.port_ = static_cast<std::uint16_t>(port);
      buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
  } else {
    return failure::invalid_port;
  }
  return std::nullopt;
}

Parser::Outcome Parser::file_state() {
  set_scheme("file");
  url_.host_ = std::string();
  if (c() == '/' || c() == '\\') {
    state_ = State::file_slash;
  } else if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    copy_path_from_base();
    url_.query_ = base_->query_;
    if (c() == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c() == '#') {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    } else if (c() != kEof) {
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(rest()))
        shorten_path();
      else
        url_.path_.clear();
      state_ = State::path;
      --pointer_;
    }
  } else {
    state_ = State::path;
    --pointer_;
  }
  return std::nullopt;
}

Parser::Outcome Parser::file_slash_state() {
  if (c() == '/' || c() == '\\') {
    state_ = State::file_host;
  } else {
    if (base_ && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      if (!starts_with_windows_drive_letter(rest()) &&
          is_normalized_windows_drive_letter(first_path_segment(*base_)))
        append_path_segment(first_path_segment(*base_));
    }
    state_ = State::path;
    --pointer_;
  }
  return std::nullopt;
}

Parser::Outcome Parser::file_host_state() {
  int ch = c();
  if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // Not a host: the drive letter stays in the buffer and becomes the first path segment.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host_ = std::string();
      state_ = State::path_start;
    } else {
      auto host = detail::parse_host(buffer_, /*is_opaque=*/false);
      if (!host) return fail(std::move(host).take_error().text);
      if (*host == "localhost") host->clear();
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    buffer_ += static_cast<char>(ch);
  }
  return std::nullopt;
}

Parser::Outcome Parser::path_start_state() {
  if (special()) {
    state_ = State::path;
    if (c() != '/' && c() != '\\') --pointer_;
  } else if (c() == '?') {
    url_.query_ = std::string();
    state_ = State::query;
  } else if (c() == '#') {
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c() != kEof) {
    state_ = State::path;
    if (c() != '/') --pointer_;
  }
  return std::nullopt;
}

// Builds one percent-encoded segment in buffer_ and resolves it at a separator or the end: ".."
// removes the last segment, "." is dropped, and anything else is appended. So "/a/./b/../c"
// becomes "/a/c".
Parser::Outcome Parser::path_state() {
  int ch = c();
  bool slash = ch == '/' || is_special_backslash();
  if (ch == kEof || slash || ch == '?' || ch == '#') {
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // A trailing dot segment still leaves a trailing slash: "/a/b/.." gives "/a/", and "/a/."
      // gives "/a/".
      if (!slash) append_path_segment("");
    } else if (is_single_dot_segment(buffer_) && !slash) {
      append_path_segment("");
    } else if (!is_single_dot_segment(buffer_)) {
      if (url_.scheme_ == "file" && path_is_empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      append_path_segment(buffer_);
    }
    buffer_.clear();
    if (ch == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    }
    if (ch == '#') {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    }
  } else {
    percent_encode(static_cast<char>(ch), EncodeSet::path, buffer_);
  }
  return std::nullopt;
}

// Opaque paths are never split into segments. Only C0 controls and bytes above 0x7E are encoded,
// so "mailto:a b" keeps its space.
Parser::Outcome Parser::opaque_path_state() {
  int ch = c();
  if (ch == '?' || ch == '#') {
    // Spaces that end an opaque path before a query or fragment are dropped.
    while (!url_.path_.empty() && url_.path_.back() == ' ') url_.path_.pop_back();
    if (ch == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    } else {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    }
  } else if (ch != kEof) {
    percent_encode(static_cast<char>(ch), EncodeSet::c0_control, url_.path_);
  }
  return std::nullopt;
}

// The state that entered here set query_ to an empty string, so dereferencing is valid. Special
// schemes also encode '\''.
Parser::Outcome Parser::query_state() {
  int ch = c();
  if (ch == '#') {
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (ch != kEof) {
    percent_encode(static_cast<char>(ch), special() ? EncodeSet::special_query : EncodeSet::query,
                   *url_.query_);
  }
  return std::nullopt;
}

// fragment_ is engaged by every state that enters here.
Parser::Outcome Parser::fragment_state() {
  if (c() != kEof) percent_encode(static_cast<char>(c()), EncodeSet::fragment, *url_.fragment_);
  return std::nullopt;
}

Result<Url> Parser::run() {
  for (;; ++pointer_) {
    Outcome outcome;
    switch (state_) {
      case State::scheme_start:
        outcome = scheme_start_state();
        break;
      case State::scheme:
        outcome = scheme_state();
        break;
      case State::no_scheme:
        outcome = no_scheme_state();
        break;
      case State::special_relative_or_authority:
        outcome = special_relative_or_authority_state();
        break;
      case State::path_or_authority:
        outcome = path_or_authority_state();
        break;
      case State::relative:
        outcome = relative_state();
        break;
      case State::relative_slash:
        outcome = relative_slash_state();
        break;
      case State::special_authority_slashes:
        outcome = special_authority_slashes_state();
        break;
      case State::special_authority_ignore_slashes:
        outcome = special_authority_ignore_slashes_state();
        break;
      case State::authority:
        outcome = authority_state();
        break;
      case State::host:
        outcome = host_state();
        break;
      case State::port:
        outcome = port_state();
        break;
      case State::file:
        outcome = file_state();
        break;
      case State::file_slash:
        outcome = file_slash_state();
        break;
      case State::file_host:
        outcome = file_host_state();
        break;
      case State::path_start:
        outcome = path_start_state();
        break;
      case State::path:
        outcome = path_state();
        break;
      case State::opaque_path:
        outcome = opaque_path_state();
        break;
      case State::query:
        outcome = query_state();
        break;
      case State::fragment:
        outcome = fragment_state();
        break;
    }
    // The first failure ends the parse; the partly built URL is discarded.
    if (outcome) return failed(*outcome);
    // Once EOF has been handled without a step back, pointer_ sits at the end and the loop stops.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;  // the EOF code point was handled
  }
  // file and every non-special scheme get an id here, so two parses of the same such text get
  // different opaque origins.
  if (!has_tuple_origin(url_.scheme_)) url_.opaque_origin_id_ = next_opaque_origin_id.fetch_add(1);
  return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return failed(failure::overflow);

  // Leading and trailing C0 controls and spaces go, then every tab and newline; ill-formed UTF-8 reads
  // as U+FFFD as a UTF-8 decoder would give it.
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  // cleaned and well_formed live until parse returns, as the Parser's input may view either.
  std::string cleaned;
  bool has_tab_or_newline = false;
  // Scanned first so input without tabs or newlines is not copied.
  for (char ch : input) has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(ch);
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char ch : input)
      if (!is_tab_or_newline(ch)) cleaned += ch;
    input = cleaned;
  }
  // Empty when input is already valid UTF-8, which avoids a copy. Replaced code points reach the
  // encoders as bytes EF BF BD and become "%EF%BF%BD".
  std::optional<std::string> well_formed = utf8::replace_invalid(input);
  if (well_formed) input = *well_formed;

  auto url = Parser(input, base).run();
  if (url && url->href_size() > std::numeric_limits<std::uint32_t>::max()) return failed(failure::overflow);
  return url;
}

}  // namespace platform::url
