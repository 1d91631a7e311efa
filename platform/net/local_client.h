#pragma once
// The HTTP client for services on this machine (the daemon's API on 127.0.0.1), one per OS: on Linux on
// Boost.Beast (local/), on Windows on WinHTTP (winhttp/). Either speaks plain http only (an https or other
// address fails with a clear error) and never goes through a proxy, whatever the environment or the
// system's settings name.

#include <memory>
#include <string_view>

#include "platform/net/http.h"

namespace platform::http {

std::shared_ptr<Client> local_client(ClientOptions options = {});

// The scheme rule both share: an address whose scheme is not http, in any case, fails with "Protocol
// "…" not supported: the local client speaks plain http only"; one without a scheme passes, for the
// client to refuse in its own words.
Status check_local_scheme(std::string_view url);

}  // namespace platform::http
