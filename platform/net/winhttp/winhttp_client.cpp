/*
 * Carries HTTP exchanges over WinHTTP, one blocking call at a time. A Session opens the WinHTTP
 * session handle once and picks its proxy mode when built: the system's own discovery, the user's
 * named proxy, or none. If that fails it keeps the error for later requests. An Exchange is driven
 * in order through open, send, then available and read until available answers zero. The request's
 * deadline is re-applied before each blocking call and checked after it. fetch runs that sequence
 * for a whole body, and each failure becomes a message with the host, port and the system's text.
 */
#include <algorithm>
#include <climits>
#include <cwctype>
#include <mutex>

#include "platform/net/winhttp/winhttp_shared.h"
#include "platform/os/windows/system_windows.h"

namespace platform::http {

namespace detail {

namespace {

using platform::windows::narrow;
using platform::windows::widen;
using Clock = std::chrono::steady_clock;

// Short descriptions of the WinHTTP errors a transfer meets, for systems whose winhttp.dll carries no
// message table (wine's has none).
const char* known_message(DWORD code) {
  // This is the fallback text for system_message. Any code not listed gives nullptr, and its
  // caller then writes "unknown error".
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "a connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server response could not be parsed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was canceled";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "an error occurred in the secure channel support";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL uses a scheme that is not supported";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the server's headers are too large";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    default:
      return nullptr;
  }
}

// The system's message for a WinHTTP or system error code, with the code.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW searches winhttp.dll's message table and then the system's, and allocates the
  // buffer itself, which LocalFree releases. n is the character count, and zero when no message is
  // found.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer),
                             0, nullptr);
  std::wstring message(buffer != nullptr ? buffer : L"", n);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && std::iswspace(message.back())) message.pop_back();
  std::string text = narrow(message);
  // A timeout code with no message table gives "the operation timed out (error N)", where N is the
  // decimal code.
  if (text.empty()) text = known_message(code) != nullptr ? known_message(code) : "unknown error";
  return text + " (error " + std::to_string(code) + ")";
}

// What a certificate was refused for, from the flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE.
std::string certificate_faults(DWORD flags) {
  static constexpr std::pair<DWORD, const char*> kFaults[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "issued by an authority that is not trusted"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "made out to another name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "of unknown revocation status"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "not for server authentication"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "refused by the secure channel"},
  };
  std::string text;
  for (auto [flag, fault] : kFaults) {
    // The faults come out in the table's order, whatever the flags' order. INVALID_CA plus
    // CERT_DATE_INVALID gives "issued by an authority that is not trusted, expired or not yet
    // valid".
    if ((flags & flag) != 0) text += (text.empty() ? "" : ", ") + std::string(fault);
  }
  return text;
}

bool is_timeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;  // wine passes the socket's own on
}

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Whether the system finds proxies for a session itself (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY), which
// Windows does from 8.1 on. Asked of the kernel, which tells the truth without a manifest.
bool system_finds_proxies() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion is looked up at run time. It returns zero on success, and any failure counts as
  // a system that does not find proxies.
  auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version == nullptr || get_version(&version) != 0) return false;
  // For example 6.2 gives false, while 6.3 and 10.0 give true.
  return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 3);
}

}  // namespace

Session::Session(ClientOptions client_options) : options(std::move(client_options)) {
  // No user agent, as curl sends none. Direct requests never take a proxy. The others let the system
  // find one (Windows 8.1 and later); before that they take the user's settings as the client is made:
  // a named proxy for the whole session, an automatic configuration asked per address.
  if (!options.direct && system_finds_proxies()) {
    handle = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  // The user's settings are read only when no session is open yet and the client is not direct.
  // take copies each string and frees it with GlobalFree.
  if (handle == nullptr && !options.direct && ::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    auto take = [](LPWSTR text) {
      std::wstring out = text != nullptr ? text : L"";
      if (text != nullptr) ::GlobalFree(text);
      return out;
    };
    // These two are kept for apply_automatic_proxy per request, even when a named proxy is also
    // set.
    auto_detect = user.fAutoDetect;
    auto_config_url = take(user.lpszAutoConfigUrl);
    std::wstring proxy = take(user.lpszProxy);
    std::wstring bypass = take(user.lpszProxyBypass);
    // When no proxy is named, the session is opened with no proxy below, but the automatic
    // settings kept above still apply per request.
    if (!proxy.empty()) {
      handle = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                             bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
    }
  }
  // A direct client always ends here, as does any case where the tries above opened nothing.
  if (handle == nullptr) {
    handle = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  }
  // The error is stored rather than thrown, and Exchange::open reports it for every request.
  if (handle == nullptr) open_error = "couldn't open an HTTP session: " + system_message(::GetLastError());
}

void Session::apply_automatic_proxy(HINTERNET request, const std::wstring& url) {
  bool detect;
  std::wstring script;
  {
    // The settings are copied under the lock, because a failed lookup on another thread may clear
    // them.
    std::lock_guard lock(mutex);
    detect = auto_detect;
    script = auto_config_url;
  }
  if (!detect && script.empty()) return;
  WINHTTP_AUTOPROXY_OPTIONS automatic{};
  if (detect) {
    automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    // Automatic detection asks both DHCP and DNS for the configuration.
    automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    automatic.lpszAutoConfigUrl = script.c_str();
  }
  automatic.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO found{};
  if (!::WinHttpGetProxyForUrl(handle, url.c_str(), &automatic, &found)) {
    // Nothing to find (no script on this network): the session's own setting, without asking again.
    std::lock_guard lock(mutex);
    // Clearing both makes every later request of this session return at the first check without a
    // lookup.
    auto_detect = false;
    auto_config_url.clear();
    return;
  }
  ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
  // The proxy strings that WinHttpGetProxyForUrl allocated are the caller's to free with
  // GlobalFree.
  if (found.lpszProxy != nullptr) ::GlobalFree(found.lpszProxy);
  if (found.lpszProxyBypass != nullptr) ::GlobalFree(found.lpszProxyBypass);
}

Session::~Session() {
  if (handle != nullptr) ::WinHttpCloseHandle(handle);
}

void CALLBACK Exchange::on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  // context is the Exchange pointer passed to WinHttpSendRequest. The certificate flags stored
  // here let describe name the fault.
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr)
    reinterpret_cast<Exchange*>(context)->secure_failure_ = *static_cast<DWORD*>(info);
}

Status Exchange::open(Session& session, const Request& request) {
  // The request's own check runs first, so its error wins over the session's.
  if (auto checked = check_request(request); !checked) return checked;
  if (!session.open_error.empty()) return err(session.open_error);
  if (session.options.extra_ca_file)
    return err(
        "the system's HTTP client trusts the system's certificate stores only, not a file of authorities");

  // The scheme runs up to the first colon. Without a colon it is empty and refused as Protocol ""
  // not supported.
  const auto colon = request.url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return err("Protocol \"" + scheme + "\" not supported");
  // The fragment stays with the client.
  std::wstring url = widen(request.url.substr(0, request.url.find('#')));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Lengths of -1 ask WinHttpCrackUrl to point into url for the host and the path.
  parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
  // An address with no host is refused as well as one that cannot be cracked.
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.dwHostNameLength == 0)
    return err("URL using bad/illegal format or missing URL: " + system_message(::GetLastError()));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);  // with the query
  if (path.empty()) path = L"/";
  host_ = narrow(host);
  port_ = parts.nPort;

  // The deadline is rounded up to whole milliseconds, so a time-out of 1.2 ms allows 2 ms.
  if (request.timeout) {
    started_ = Clock::now();
    deadline_ = *started_ + std::chrono::ceil<std::chrono::milliseconds>(*request.timeout);
  }
  connection_ = ::WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0);
  if (connection_ == nullptr)
    return err("couldn't open a connection to " + host_ + ": " + system_message(::GetLastError()));
  // The target as given: it is already escaped, and the system would escape it again.
  request_ = ::WinHttpOpenRequest(connection_, widen(request.method).c_str(), path.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) |
                                      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (request_ == nullptr) return err("couldn't make the request: " + system_message(::GetLastError()));
  // A HEAD answer is never read for a body, whatever its head declares.
  head_request_ = request.method == "HEAD";

  // A redirect is an answer like any other; no cookies are kept; no credentials are sent on a challenge.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // A direct client skips the per-request lookup entirely.
  if (!session.options.direct) session.apply_automatic_proxy(request_, url);
  ::WinHttpSetStatusCallback(request_, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

  for (const auto& [name, value] : request.headers) headers_ += widen(name) + L": " + widen(value) + L"\r\n";
  if (request.body) body_ = *request.body;
  // A method that carries a body says so when the body is empty, which the system leaves out.
  const bool sends_body = request.body || (request.method != "GET" && request.method != "HEAD");
  // A POST with no body and no content-length header gets "Content-Length: 0". A GET with an empty
  // body gets it too, since the body was given.
  if (sends_body && body_.empty() && !has_header(request, "content-length"))
    headers_ += L"Content-Length: 0\r\n";
  return {};
}

// This runs before each blocking call, so every wait gets only the time that remains.
void Exchange::bound_next_wait() {
  if (!deadline_) {
    // The caller bounds the wait (a stream's reader), or nothing does, as with curl.
    DWORD forever = 0;
    ::WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_TIMEOUT, &forever, sizeof forever);
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  // A deadline already passed still gives 1 ms, because 0 would mean no bound, as in the branch
  // above.
  int ms = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
  ::WinHttpSetTimeouts(request_, ms, ms, ms, ms);
  DWORD head = static_cast<DWORD>(ms);  // the wait for the head is bounded apart from the reads
  ::WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
}

// This only reports once a deadline exists and has passed, and it gives the time since open in
// milliseconds.
std::optional<std::string> Exchange::timed_out() const {
  if (!deadline_ || Clock::now() < *deadline_) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started_).count();
  return "Operation timed out after " + std::to_string(elapsed) + " milliseconds";
}

std::string Exchange::describe(DWORD code) const {
  // A timeout code without a deadline of our own falls through to the general messages.
  if (is_timeout(code) && deadline_) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started_).count();
    return "Operation timed out after " + std::to_string(elapsed) + " milliseconds";
  }
  const std::string where = host_ + " port " + std::to_string(port_);
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "couldn't resolve host name " + host_ + ": " + system_message(code);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "couldn't connect to " + where + ": " + system_message(code);
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (secure_failure_ != 0)
        return "the certificate of " + where + " was refused: it is " + certificate_faults(secure_failure_);
      return "the secure connection to " + where + " failed: " + system_message(code);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection to " + where + " failed: " + system_message(code);
    default:
      // A status of zero means no head was parsed yet, so the exchange failed before any answer.
      if (status_ == 0) return "the exchange with " + where + " failed: " + system_message(code);
      return "the answer from " + where + " broke off: " + system_message(code);
  }
}

Status Exchange::send() {
  // The wait is bounded before sending and again before receiving, since sending used part of the
  // time.
  bound_next_wait();
  const DWORD size = static_cast<DWORD>(body_.size());
  // this becomes the callback's context. The body is given as both the optional data and the total
  // length, so it all goes in this call.
  if (!::WinHttpSendRequest(request_, headers_.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers_.c_str(),
                            static_cast<DWORD>(headers_.size()), body_.empty() ? nullptr : body_.data(), size,
                            size, reinterpret_cast<DWORD_PTR>(this))) {
    return err(describe(::GetLastError()));
  }
  bound_next_wait();
  if (!::WinHttpReceiveResponse(request_, nullptr)) {
    DWORD code = ::GetLastError();
    // These two codes while waiting for the head mean it ended early or was garbled, and they are
    // reported as a head cut short.
    if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_CONNECTION_ERROR) {
      return err(std::string(kHeadCutShort) + " from " + host_ + " port " + std::to_string(port_) + ": " +
                 system_message(code));
    }
    return err(describe(code));
  }
  // The system may take an answer that ended (or went silent) inside its head for a whole one (wine
  // does); the raw head ends with its blank line only when that line came.
  DWORD raw_size = 0;
  ::WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &raw_size, WINHTTP_NO_HEADER_INDEX);
  // The first query only learns the size in bytes, so the buffer holds raw_size / 2 wide
  // characters.
  std::wstring raw(raw_size / sizeof(wchar_t), L'\0');
  if (raw_size == 0 ||
      !::WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX))
    return err(describe(::GetLastError()));
  // The second call reports the byte count without the terminator, and the string is trimmed to
  // it.
  raw.resize(raw_size / sizeof(wchar_t));
  if (!raw.ends_with(L"\r\n\r\n")) {
    // Past the deadline, a head without its blank line is reported as a time-out rather than as
    // cut short.
    if (auto late = timed_out()) return err(std::move(*late));
    return err(kHeadCutShort);
  }
  DWORD code = 0;
  DWORD size_of = sizeof code;
  if (!::WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size_of, WINHTTP_NO_HEADER_INDEX))
    return err(describe(::GetLastError()));
  status_ = static_cast<long>(code);
  wchar_t text[32] = {};
  DWORD text_size = sizeof text;
  if (::WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                            &text_size, WINHTTP_NO_HEADER_INDEX)) {
    wchar_t* end = nullptr;
    unsigned long long n = std::wcstoull(text, &end, 10);
    // The length counts only if the whole text is digits, so "12abc" leaves it unknown.
    if (end != text && *end == L'\0') length_ = n;
  }
  wchar_t coding[64] = {};
  DWORD coding_size = sizeof coding;
  if (::WinHttpQueryHeaders(request_, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, coding,
                            &coding_size, WINHTTP_NO_HEADER_INDEX) &&
      lower(coding).find(L"chunked") != std::wstring::npos) {
    length_.reset();  // the chunks say where the body ends
  }
  if (!head_request_ && (status_ == 204 || status_ == 304)) length_ = 0;  // no body, whatever the head says
  return {};
}

// With HEAD, 204, 304 or a declared zero length, available can end without waiting for body bytes.
bool Exchange::bodiless() const {
  return head_request_ || status_ == 204 || status_ == 304 || (length_ && *length_ == 0);
}

Result<DWORD> Exchange::available() {
  if (auto late = timed_out()) return err(std::move(*late));
  // HEAD ends at once without touching the connection.
  if (head_request_) {
    ended_ = true;
    return DWORD{0};
  }
  bound_next_wait();
  DWORD count = 0;
  if (!::WinHttpQueryDataAvailable(request_, &count)) return err(describe(::GetLastError()));
  if (count == 0) {
    // A read at the end hands the connection back for reuse (wine keeps it otherwise when nothing
    // was read, as after an empty body).
    char none;
    DWORD got = 0;
    ::WinHttpReadData(request_, &none, 0, &got);
    // A declared length of 100 with 60 bytes received fails with "transfer closed with 40 bytes
    // remaining to read".
    if (length_ && received_ < *length_) {
      return err("transfer closed with " + std::to_string(*length_ - received_) + " bytes remaining to read");
    }
    ended_ = true;
  }
  return count;
}

Result<std::string> Exchange::read(DWORD size) {
  std::string bytes(size, '\0');
  DWORD got = 0;
  if (!::WinHttpReadData(request_, bytes.data(), size, &got)) return err(describe(::GetLastError()));
  // got may be less than asked, and received_ counts only what came.
  bytes.resize(got);
  received_ += got;
  // The deadline is checked after the read, so bytes that arrive late give the time-out error
  // instead.
  if (auto late = timed_out()) return err(std::move(*late));
  return bytes;
}

void Exchange::close() {
  // exchange hands the request handle to one caller only, so it is closed once even if close runs
  // twice.
  if (HINTERNET request = request_.exchange(nullptr)) ::WinHttpCloseHandle(request);
  if (connection_ != nullptr) ::WinHttpCloseHandle(connection_);
  connection_ = nullptr;
}

Result<Answer> WinHttpClient::fetch(const Request& request,
                                    const std::function<bool(long status)>& wants_body) {
  Exchange exchange;
  if (auto opened = exchange.open(*session_, request); !opened) return std::move(opened).take_error();
  if (auto sent = exchange.send(); !sent) return std::move(sent).take_error();
  Answer answer{exchange.status()};
  // An unwanted body is not waited for; reading one that cannot be there keeps the connection.
  if (!wants_body(answer.status) && !exchange.bodiless()) return answer;
  std::string body;
  for (;;) {
    // Each round asks how much is ready and reads exactly that. Zero ends the body, and any error
    // becomes the body's error.
    auto count = exchange.available();
    if (!count) {
      answer.body = std::move(count).take_error();
      break;
    }
    if (*count == 0) {
      answer.body = std::move(body);
      break;
    }
    auto bytes = exchange.read(*count);
    if (!bytes) {
      answer.body = std::move(bytes).take_error();
      break;
    }
    body += *bytes;
  }
  // An unwanted body was still read here when the answer could hold none, and it is dropped.
  if (!wants_body(answer.status)) answer.body = std::string();
  return answer;
}

}  // namespace detail

std::shared_ptr<Client> winhttp_client(ClientOptions options) {
  return std::make_shared<detail::WinHttpClient>(std::move(options));
}

}  // namespace platform::http
