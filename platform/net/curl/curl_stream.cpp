// Streamed bodies: each stream runs its transfer on a thread of its own, in a curl multi loop that a
// reader can wake, and hands the bytes over through a bounded queue.

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/net/curl/curl_shared.h"
#include "platform/os/thread_name.h"

namespace platform::http {

namespace detail {

namespace {
// Bytes held for a reader that does not keep up; past this the transfer pauses.
constexpr std::size_t kMaxQueued = std::size_t{1} << 20;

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
  std::thread worker;
  std::atomic<bool> stop{false};

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool paused = false;  // the write callback refused bytes; the loop resumes once the queue has room
  bool head = false;
  long status = 0;
  std::optional<std::uint64_t> length;
  bool finished = false;
  bool failed = false;
  std::string error;
};

StreamState::~StreamState() {
  stop = true;
  if (multi != nullptr) curl_multi_wakeup(multi);
  {
    std::lock_guard lock(mutex);
    cv.notify_all();
  }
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
      std::lock_guard lock(self.mutex);
      if (!self.head) {
        self.head = true;
        self.status = code;
        if (declared >= 0) self.length = static_cast<std::uint64_t>(declared);
        self.cv.notify_all();
      }
    }
  }
  return length;
}

size_t StreamState::on_write(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<StreamState*>(user);
  const size_t length = size * count;
  std::lock_guard lock(self.mutex);
  if (self.stop) return 0;  // aborts the transfer
  if (self.queued >= kMaxQueued) {
    self.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again on resume
  }
  self.queue.emplace_back(data, length);
  self.queued += length;
  self.cv.notify_all();
  return length;
}

void StreamState::finish(CURLcode code) {
  std::lock_guard lock(mutex);
  finished = true;
  if (code != CURLE_OK) {
    failed = true;
    error = prepared.describe(code);
  } else if (!head) {
    failed = true;
    error = kHeadCutShort;
  }
  cv.notify_all();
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
    if (multi_code != CURLM_OK) {
      std::lock_guard lock(mutex);
      finished = failed = true;
      error = curl_multi_strerror(multi_code);
      cv.notify_all();
      return;
    }
    bool resume = false;
    {
      std::lock_guard lock(mutex);
      if (paused && queued < kMaxQueued) {
        paused = false;
        resume = true;
      }
    }
    // May call on_write at once, which may pause again.
    if (resume) curl_easy_pause(easy, CURLPAUSE_CONT);
  }
  finish(CURLE_ABORTED_BY_CALLBACK);
}

namespace {

class CurlStream final : public Stream {
 public:
  explicit CurlStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
  long status() const override;
  std::optional<std::uint64_t> declared_length() const override;
  StreamRead next_chunk(TimeSource& time, TimePoint deadline) override;
  std::string read_rest() override;

 private:
  std::unique_ptr<StreamState> state_;
};

}  // namespace

long CurlStream::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::optional<std::uint64_t> CurlStream::declared_length() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

StreamRead CurlStream::next_chunk(TimeSource& time, TimePoint deadline) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  time.wait_until(lock, s.cv, deadline, [&] { return !s.queue.empty() || s.finished; });
  if (!s.queue.empty()) {
    StreamRead read{StreamRead::Kind::kChunk, std::move(s.queue.front())};
    s.queue.pop_front();
    for (const auto& piece : s.queue) read.text += piece;
    s.queue.clear();
    s.queued = 0;
    const bool wake = s.paused;
    lock.unlock();
    if (wake) curl_multi_wakeup(s.multi);
    return read;
  }
  if (s.finished)
    return s.failed ? StreamRead{StreamRead::Kind::kFailed, s.error} : StreamRead{StreamRead::Kind::kEnd, {}};
  return {StreamRead::Kind::kTimedOut, {}};
}

std::string CurlStream::read_rest() {
  auto& s = *state_;
  std::string body;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.cv.wait(lock, [&] { return !s.queue.empty() || s.finished; });
    for (const auto& piece : s.queue) body += piece;
    s.queue.clear();
    s.queued = 0;
    if (s.finished) break;
    if (s.paused) {
      lock.unlock();
      curl_multi_wakeup(s.multi);
      lock.lock();
    }
  }
  return s.failed ? std::string() : body;
}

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

  std::unique_lock lock(s.mutex);
  // Past the request's own time-out curl ends the transfer; the head's bound is the caller's.
  const auto head_deadline = time.now() + request.head_timeout.value_or(std::chrono::hours(24 * 365 * 100));
  time.wait_until(lock, s.cv, head_deadline, [&] { return s.head || s.finished; });
  if (!s.head) {
    std::string error = s.finished ? s.error : head_timed_out(*request.head_timeout);
    lock.unlock();
    return err(std::move(error));  // the state's end aborts the transfer at once
  }
  lock.unlock();
  return std::unique_ptr<Stream>(new CurlStream(std::move(state)));
}

}  // namespace detail

}  // namespace platform::http
