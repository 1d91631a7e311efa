#pragma once
// The HTTP client for services on this machine (the daemon's API on 127.0.0.1), on Boost.Beast over
// Asio, both header-only: a process that carries it loads no library of its own for HTTP, no TLS and no
// proxy support. It speaks plain http only (an https or other address fails with a clear error) and
// never goes through a proxy, whatever the environment names; `ClientOptions` hold nothing it uses.
// Connections are kept for reuse; one Client serves any number of threads at once.

#include "platform/net/local_client.h"
