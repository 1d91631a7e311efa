// The update-transfer module: the update transfers on curl, the only code of the program on the HTTP library.
// The program file carries it and loads it only in its update-transfer process (transfer_process.h), which
// answers one request and ends.

#include <cstdio>
#include <exception>

#include "platform/net/curl/curl_client.h"
#include "platform/update/transfer_process.h"

// Exit codes: 0 answered; 3 the request can't be read or the answer can't be written; 5 a failure of its own.
extern "C" __attribute__((visibility("default"))) int tessel_update_transfer(int socket) {
  try {
    auto served = platform::updater::serve_transfer(socket, [](const platform::http::ClientOptions& options) {
      return platform::updater::client_transfers(platform::http::curl_client(options));
    });
    if (served) return 0;
    std::fprintf(stderr, "update transfer: %s\n", served.error().c_str());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update transfer: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "update transfer: an unknown exception\n");
  }
  return 5;
}
