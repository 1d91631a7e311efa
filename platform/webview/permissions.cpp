/*
 * Decides whether a page call is permitted. allows rejects on any matching denial, then needs a
 * matching grant under the exact command name. A grant matches when its context fits the page and
 * a window or web-view label pattern fits. Local grants fit only the program's own origin; remote
 * grants fit only other pages whose address fits the grant's pattern.
 */
#include "platform/webview/permissions.h"

#include <algorithm>

#include "platform/formats/url.h"

namespace platform::webview {

// Greedy with one backtrack: on a mismatch after a '*', the star takes one more text character and
// matching resumes after it. E.g. "a*c" against "abbc": 'a' matches, '*' is noted at text position
// 1, 'c' fails on each 'b' while the star grows, then matches the final 'c'. Empty text matches
// only an empty pattern or one of stars.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Any pattern left over that is not stars means the text ran out too soon.
  return p == pattern.size();
}

bool url_pattern_matches(const UrlPattern& pattern, const url::Url& page) {
  if (page.scheme() != pattern.scheme || page.hostname() != pattern.host) return false;
  // The port text is empty for the scheme's default port, which "*" also covers.
  if (pattern.port != "*" && page.port() != pattern.port) return false;
  if (pattern.path == "/*") return true;
  return glob_matches(pattern.path, page.pathname());
}

namespace {

bool grant_matches(const ResolvedGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const url::Url& page, bool is_local_origin) {
  bool context = grant.local ? is_local_origin : !is_local_origin && url_pattern_matches(grant.remote, page);
  if (!context) return false;
  auto label_matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_matches(pattern, label); });
  };
  return label_matches(grant.windows, window_label) || label_matches(grant.webviews, webview_label);
}

bool any_matches(const std::map<std::string, std::vector<ResolvedGrant>>& grants, std::string_view command,
                 std::string_view window_label, std::string_view webview_label,
                 const url::Url& page, bool is_local_origin) {
  // A command with no entry matches nothing, so without a grant entry it is refused.
  auto found = grants.find(std::string(command));
  if (found == grants.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const ResolvedGrant& grant) {
    return grant_matches(grant, window_label, webview_label, page, is_local_origin);
  });
}

}  // namespace

bool allows(const Capability& capability, std::string_view command, std::string_view window_label,
            std::string_view webview_label, const url::Url& page, bool is_local_origin) {
  if (any_matches(capability.denied, command, window_label, webview_label, page, is_local_origin))
    return false;
  return any_matches(capability.grants, command, window_label, webview_label, page, is_local_origin);
}

}  // namespace platform::webview
