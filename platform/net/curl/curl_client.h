#pragma once
// The HTTP client on libcurl: it keeps connections, DNS answers and TLS sessions for reuse, and honours
// the environment's proxy variables unless the options say direct. Error texts are curl's own.

#include <memory>

#include "platform/net/http.h"

namespace platform::http {

std::shared_ptr<Client> curl_client(ClientOptions options = {});

}  // namespace platform::http
