// Streamed bodies: each stream runs its transfer on a thread of its own, in a curl multi loop that a
// reader can wake, and hands the bytes over through a StreamQueue.

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "platform/net/curl/curl_shared.h"
#include "platform/net/stream_queue.h"
#include "platform/os/thread_name.h"

namespace platform::http {

namespace detail {

namespace {
// How long the loop may sleep: until curl's own next timer, or until a socket or a wake-up (a reader that
// made room, the stream's end) stirs it. An idle stream has no timer, so it sleeps until data comes.
int poll_wait_ms(CURLM* multi) {
  long timer = -1;
  if (curl_multi_timeout(multi, &timer) != CURLM_OK || timer < 0) return INT_MAX;
  return static_cast<int>(std::min<long>(timer, INT_MAX));
}
}  // namespace

struct StreamState {
  explicit StreamState(std::shared_ptr<Shared> owner) : shared(std::move(owner)) {}
  ~StreamState();
  void run();
  void finish(CURLcode code);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);

  std::shared_ptr<Shared> shared;  // outlives the handles below
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Prepared prepared;
  // A write refused for want of room pauses the transfer; the reader that makes room wakes the loop.
  StreamQueue queue{[this] { curl_multi_wakeup(multi); }};
  std::thread worker;
  std::atomic<bool> stop{false};
};

StreamState::~StreamState() {
  stop = true;
  if (multi != nullptr) curl_multi_wakeup(multi);
  if (worker.joinable()) worker.join();
  if (multi != nullptr) {
    if (easy != nullptr) curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
  if (easy != nullptr) curl_easy_cleanup(easy);
}

size_t StreamState::on_header(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<StreamState*>(user);
  const size_t length = size * count;
  if (ends_head(data, length)) {
    long code = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      curl_off_t declared = -1;
      curl_easy_getinfo(self.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      self.queue.set_head(code,
                          declared >= 0 ? std::optional(static_cast<std::uint64_t>(declared)) : std::nullopt);
    }
  }
  return length;
}

size_t StreamState::on_write(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<StreamState*>(user);
  const size_t length = size * count;
  if (self.stop) return 0;  // aborts the transfer
  // When refused, curl keeps these bytes and offers them again on resume.
  return self.queue.offer(data, length) ? length : CURL_WRITEFUNC_PAUSE;
}

void StreamState::finish(CURLcode code) {
  if (code != CURLE_OK) return queue.fail(prepared.describe(code));
  if (!queue.has_head()) return queue.fail(kHeadCutShort);
  queue.end();
}

void StreamState::run() {
  while (!stop) {
    int running = 0;
    CURLMcode multi_code = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finish(message->data.result);
        return;
      }
    }
    if (multi_code == CURLM_OK) multi_code = curl_multi_poll(multi, nullptr, 0, poll_wait_ms(multi), nullptr);
    if (multi_code != CURLM_OK) return queue.fail(curl_multi_strerror(multi_code));
    // May call on_write at once, which may pause again.
    if (queue.resume()) curl_easy_pause(easy, CURLPAUSE_CONT);
  }
  finish(CURLE_ABORTED_BY_CALLBACK);
}

namespace {

class CurlStream final : public QueuedStream {
 public:
  explicit CurlStream(std::unique_ptr<StreamState> state)
      : QueuedStream(state->queue), state_(std::move(state)) {}

 private:
  std::unique_ptr<StreamState> state_;
};

}  // namespace

Result<std::unique_ptr<Stream>> CurlClient::open(const Request& request, TimeSource& time) {
  auto state = std::make_unique<StreamState>(shared_);
  auto& s = *state;
  s.easy = shared_->make();
  s.multi = curl_multi_init();
  if (s.easy == nullptr || s.multi == nullptr) return err(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (auto ready = shared_->prepare(s.easy, request, s.prepared); !ready)
    return std::move(ready).take_error();
  curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, StreamState::on_header);
  curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, StreamState::on_write);
  curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
  if (CURLMcode code = curl_multi_add_handle(s.multi, s.easy); code != CURLM_OK) {
    return err(curl_multi_strerror(code));
  }
  s.worker = std::thread([&s] {
    os::name_this_thread("event-stream");
    s.run();
  });

  // Past the request's own time-out curl ends the transfer; the head's bound is the caller's.
  if (auto head = s.queue.wait_for_head(time, request.head_timeout); !head)
    return std::move(head).take_error();  // the state's end aborts the transfer at once
  return std::unique_ptr<Stream>(new CurlStream(std::move(state)));
}

}  // namespace detail

}  // namespace platform::http
