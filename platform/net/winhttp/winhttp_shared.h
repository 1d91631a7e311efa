#pragma once
// What the WinHTTP client's files share: the session of one client, a request opened on it from a
// Request, and the texts of its failures.

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/http.h"
#include "platform/net/winhttp/winhttp_client.h"

namespace platform::http::detail {

// The description of an answer that ended before the blank line closing its head.
inline constexpr const char* kHeadCutShort = "transfer closed before the end of the response headers";

// The state of one Client: a WinHTTP session, kept alive by every transfer still running on it.
struct Session {
  explicit Session(ClientOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Gives the request the proxy the user's automatic configuration names for `url`, if it is on.
  void apply_automatic_proxy(HINTERNET request, const std::wstring& url);

  ClientOptions options;
  HINTERNET handle = nullptr;
  std::string open_error;  // why the session could not be opened, empty when it was

 private:
  std::mutex mutex;
  bool auto_detect = false;      // the user's settings ask for proxy discovery (WPAD)
  std::wstring auto_config_url;  // the user's configuration script
};

// One request under way: its handles, where it goes, and what it has learned.
class Exchange {
 public:
  Exchange() = default;
  ~Exchange() { close(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Opens the request on the session's handles; fails for a request no library may be given, a URL that
  // is not http or https, or a refusal of the system.
  Status open(Session& session, const Request& request);
  // Sends the request and waits for the final head of the answer.
  Status send();
  // The status and declared length of the head that arrived.
  long status() const { return status_; }
  std::optional<std::uint64_t> declared_length() const { return length_; }
  // Whether the answer can have no body (204, 304, a declared length of 0, a HEAD request).
  bool bodiless() const;
  // Waits for bytes of the body: the number that can be read without waiting, 0 at its end.
  Result<DWORD> available();
  // Reads up to `size` bytes that `available` announced; at the end of the body checks that it was whole.
  Result<std::string> read(DWORD size);
  // Whether the body has ended (`available` gave 0 and the body was whole).
  bool ended() const { return ended_; }
  void close();
  // Hands the request's handle over to one who closes it (to abort a call under way on another thread).
  HINTERNET take_request() { return request_.exchange(nullptr); }
  // The failure text for the system's error `code`, naming the operation and the address.
  std::string describe(DWORD code) const;

  // Called by WinHTTP on the thread of the blocking call.
  static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

 private:
  // Gives the blocking call that follows the rest of the request's time (none: the system's bounds).
  void bound_next_wait();
  std::optional<std::string> timed_out() const;

  HINTERNET connection_ = nullptr;
  std::atomic<HINTERNET> request_ = nullptr;  // taken by another thread while a call waits on it
  std::string host_;
  int port_ = 0;
  bool head_request_ = false;
  std::wstring headers_;
  std::string body_;
  std::optional<std::chrono::steady_clock::time_point> started_, deadline_;
  DWORD secure_failure_ = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  long status_ = 0;
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

// The client: every request on a handle of its own in the one session, which keeps the connections.
class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(ClientOptions options) : session_(std::make_shared<Session>(std::move(options))) {}
  Result<Answer> fetch(const Request& request, const std::function<bool(long status)>& wants_body) override;
  Result<std::unique_ptr<Stream>> open(const Request& request, TimeSource& time) override;

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace platform::http::detail
