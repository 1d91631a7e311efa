/*
 * Checks a local address's scheme. The part before "://" is lowered and must be http, and an
 * address without "://" passes unchecked.
 */
#include "platform/net/local_client.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace platform::http {

Status check_local_scheme(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  std::string scheme(url.substr(0, separator));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http")
    return err("Protocol \"" + scheme + "\" not supported: the local client speaks plain http only");
  return {};
}

}  // namespace platform::http
