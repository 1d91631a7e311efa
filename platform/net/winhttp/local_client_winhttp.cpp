// The local client on Windows: WinHTTP without any proxy, for plain http only. The daemon's API is
// on 127.0.0.1; neither the system's proxy settings nor TLS have a place on that path.

#include <memory>
#include <utility>

#include "platform/net/local_client.h"
#include "platform/net/winhttp/winhttp_client.h"

namespace platform::http {

namespace {

class LocalClient final : public Client {
 public:
  explicit LocalClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body) override {
    if (auto refused = check_local_scheme(request.url); !refused) return err(refused.error());
    return inner_->fetch(request, wants_body);
  }

  Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time) override {
    if (auto refused = check_local_scheme(request.url); !refused) return err(refused.error());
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
