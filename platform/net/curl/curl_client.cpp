#include <algorithm>
#include <chrono>

#include "platform/net/curl/curl_shared.h"

namespace platform::http {

namespace detail {

namespace {

// Idle handles a client keeps; more would only hold connections nobody reuses.
constexpr std::size_t kMaxIdleHandles = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// One request read through curl's easy interface: the final head's status, then the body if wanted.
struct Exchange {
  Exchange(CURL* handle, const std::function<bool(long)>& wanted) : easy(handle), wants_body(wanted) {}

  CURL* easy;
  const std::function<bool(long)>& wants_body;
  bool head = false;     // the blank line ending the final head has arrived
  bool skipped = false;  // the body was not wanted and the transfer was stopped there
  long status = 0;
  std::string body;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (self.head || !ends_head(data, length)) return length;  // header lines, or trailers after the body
    long code = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return length;  // an interim 1xx head is followed by the real one
    self.head = true;
    self.status = code;
    if (self.wants_body(code)) return length;
    curl_off_t announced = -1;
    curl_easy_getinfo(self.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Nothing follows: finishing normally keeps the connection for the next request.
    if (announced == 0 || code == 204 || code == 304) return length;
    self.skipped = true;
    return 0;  // stops the transfer without waiting for the body
  }
};

std::string Prepared::describe(CURLcode code) const {
  return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
}

Shared::Shared(ClientOptions client_options) : options(std::move(client_options)) {
  global_init();
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Shared::~Shared() {
  for (CURL* easy : pool) curl_easy_cleanup(easy);
  curl_share_cleanup(share);
}

CURL* Shared::make() {
  CURL* easy = curl_easy_init();
  if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  return easy;
}

CURL* Shared::take() {
  {
    std::lock_guard lock(pool_mutex);
    if (!pool.empty()) {
      CURL* easy = pool.back();
      pool.pop_back();
      return easy;
    }
  }
  return make();
}

void Shared::give(CURL* easy) {
  curl_easy_reset(easy);  // keeps the share and the open connections
  {
    std::lock_guard lock(pool_mutex);
    if (pool.size() < kMaxIdleHandles) {
      pool.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

Status Shared::prepare(CURL* easy, const Request& request, Prepared& prepared) const {
  if (auto checked = check_request(request); !checked) return checked;
  for (const auto& [name, value] : request.headers) {
    // curl sends "name;" as a header with an empty value; "name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    prepared.headers = curl_slist_append(prepared.headers, line.c_str());
  }
  const bool sends_body = request.body || (request.method != "GET" && request.method != "HEAD");
  if (sends_body && !has_header(request, "content-type")) {
    prepared.headers = curl_slist_append(prepared.headers, "Content-Type:");  // no form type by default
  }
  prepared.headers = curl_slist_append(prepared.headers, "Expect:");  // send bodies without waiting for 100

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, prepared.error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.extra_ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.extra_ca_file->c_str());
  if (options.direct) curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" turns the environment's proxy off
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, prepared.headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    const char* body = request.body ? request.body->c_str() : "";
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.timeout) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*request.timeout).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  }
  return {};
}

CurlClient::CurlClient(ClientOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

Result<Answer> CurlClient::fetch(const Request& request, const std::function<bool(long status)>& wants_body) {
  CURL* easy = shared_->take();
  if (easy == nullptr) return err(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  struct GiveBack {
    Shared& shared;
    CURL* easy;
    ~GiveBack() { shared.give(easy); }
  } give_back{*shared_, easy};

  Prepared prepared;
  if (auto ready = shared_->prepare(easy, request, prepared); !ready) return std::move(ready).take_error();
  Exchange exchange{easy, wants_body};
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange.body);
  CURLcode code = curl_easy_perform(easy);
  if (!exchange.head) return err(code == CURLE_OK ? kHeadCutShort : prepared.describe(code));
  Answer answer{exchange.status};
  if (exchange.skipped) return answer;
  if (code != CURLE_OK) {
    answer.body = err(prepared.describe(code));
  } else {
    answer.body = std::move(exchange.body);
  }
  return answer;
}

}  // namespace detail

std::shared_ptr<Client> curl_client(ClientOptions options) {
  return std::make_shared<detail::CurlClient>(std::move(options));
}

}  // namespace platform::http
