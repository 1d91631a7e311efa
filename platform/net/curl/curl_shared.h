#pragma once
// What the HTTP client's files share: curl handles set up from a Request, and the per-client state.

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/curl/curl_client.h"
#include "platform/net/http.h"

namespace platform::http::detail {

// The description of an answer that ended before the blank line closing its head: curl itself takes
// such an answer for a complete one.
inline constexpr const char* kHeadCutShort = "transfer closed before the end of the response headers";

// Whether a line given to curl's header callback is the blank line that ends a head.
inline bool ends_head(const char* line, size_t length) {
  return length == 0 || line[0] == '\r' || line[0] == '\n';
}

// The curl settings of one request that must live as long as its transfer.
struct Prepared {
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { curl_slist_free_all(headers); }

  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  // curl's description of a failed transfer: the detailed message when curl left one.
  std::string describe(CURLcode code) const;
};

// The curl client: requests on idle easy handles of its Shared state, streams on handles of their own.
class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options);
  Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body) override;
  Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time) override;

 private:
  std::shared_ptr<struct Shared> shared_;
};

// State of one Client, kept alive by every transfer still running on it. DNS answers and TLS sessions
// live in a curl share; connections stay in idle easy handles, which curl cannot share between threads.
struct Shared {
  explicit Shared(ClientOptions options);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A handle for one request: an idle one, whose open connections can be reused, or a new one.
  CURL* take();
  // Hands a handle back after its transfer ended; it keeps its connections.
  void give(CURL* easy);
  // A new handle on the share, for a transfer that keeps its handle to itself.
  CURL* make();
  // Applies the request to a handle taken from this client.
  Status prepare(CURL* easy, const Request& request, Prepared& prepared) const;

  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURL*> pool;
};

}  // namespace platform::http::detail
