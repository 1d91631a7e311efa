#pragma once
// The HTTP client on WinHTTP, the system's own: certificates are checked against the system's stores,
// redirects are not followed, and requests that are not direct take the system's proxy settings.
// Error texts name the operation and carry the system's message for the error.

#include <memory>

#include "platform/net/http.h"

namespace platform::http {

// `options.extra_ca_file` is refused: WinHTTP trusts what the system's stores trust, so a test
// authority belongs in the user's root store.
std::shared_ptr<Client> winhttp_client(ClientOptions options = {});

}  // namespace platform::http
