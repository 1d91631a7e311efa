// The local client on Windows: WinHTTP without any proxy, for plain http only. The daemon's API is
// on 127.0.0.1; neither the system's proxy settings nor TLS have a place on that path.

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/net/local_client.h"
#include "platform/net/winhttp/winhttp_client.h"

namespace platform::http {

namespace {

// The scheme in lower case; empty when the URL names none (WinHTTP then says why it is malformed).
std::string scheme_of(const std::string& url) {
  const auto separator = url.find("://");
  if (separator == std::string::npos) return {};
  std::string scheme = url.substr(0, separator);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

Result<void> plain_http_only(const std::string& url) {
  const std::string scheme = scheme_of(url);
  if (!scheme.empty() && scheme != "http") {
    return err("Protocol \"" + scheme + "\" not supported: the local client speaks plain http only");
  }
  return {};
}

class LocalClient final : public Client {
 public:
  explicit LocalClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body) override {
    if (auto refused = plain_http_only(request.url); !refused) return err(refused.error());
    return inner_->fetch(request, wants_body);
  }

  Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time) override {
    if (auto refused = plain_http_only(request.url); !refused) return err(refused.error());
    return inner_->open(request, time);
  }

 private:
  std::shared_ptr<Client> inner_;
};

}  // namespace

std::shared_ptr<Client> local_client(ClientOptions options) {
  options.direct = true;
  return std::make_shared<LocalClient>(winhttp_client(std::move(options)));
}

}  // namespace platform::http
