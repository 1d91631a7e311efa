// The update transfers on an HTTP client: a release document of at most a few KiB, a package of at most one
// program file, each within its time limits.

#include "platform/net/http.h"
#include "platform/update/texts.h"
#include "platform/update/updater.h"

namespace platform::updater {

namespace {

// A status of 404 reads "404 Not Found" when reason_phrase knows it, and just "404" when it
// answers empty.
std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (auto phrase = http::reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
  return text;
}

// Only 200–299 count as success; any other status, such as 304, is a failure here.
bool success(long status) {
  return status >= 200 && status < 300;
}

// Appends the whole body of `stream` (`what` in messages) to `out`, holding no more than `limit`
// bytes: a longer declared length is refused before the body is read, and reading stops as soon as
// the body grows past the bound. With `watch_stall`, a window that brings too few bytes ends it too.
template <class Bytes>
Status read_body(http::Stream& stream, Bytes& out, std::string_view what, std::uint64_t limit,
                 const Limits& limits, bool watch_stall) {
  if (auto declared = stream.declared_length()) {
    if (*declared > limit) {
      return err(std::string(what) + " declares " + std::to_string(*declared) + " bytes, more than the " +
                 size_text(limit) + " allowed");
    }
    // Reserved only after the check, so a huge declared length never allocates.
    out.reserve(out.size() + *declared);
  }
  RealTime time;
  auto window_start = time.now();
  std::size_t window_bytes = 0;
  while (true) {
    // The deadline is the end of the current stall window, so that the window check below can run
    // even while no bytes come.
    auto read = stream.next_chunk(time, window_start + limits.stall_window);
    if (read.kind == http::StreamRead::Kind::kEnd) return {};
    if (read.kind == http::StreamRead::Kind::kFailed) return err(std::move(read.text));
    if (read.kind == http::StreamRead::Kind::kChunk) {
      // The chunk is compared with the room left rather than added to the size, so nothing
      // overflows and out never exceeds limit. With limit 4096, 4000 bytes held and a 200-byte
      // chunk, 200 > 96 refuses the body.
      if (read.text.size() > limit - out.size())
        return err(std::string(what) + " is longer than the " + size_text(limit) + " allowed");
      out.insert(out.end(), read.text.begin(), read.text.end());
      window_bytes += read.text.size();
    }
    // Checked after every read, chunk or not. Without watch_stall, the window only restarts.
    if (time.now() >= window_start + limits.stall_window) {
      // With stall_bytes 1024, a window that brought 500 bytes ends the transfer.
      if (watch_stall && window_bytes < limits.stall_bytes) {
        return err("fewer than " + std::to_string(limits.stall_bytes) + " bytes arrived in " +
                   seconds_text(limits.stall_window));
      }
      window_start = time.now();
      window_bytes = 0;
    }
  }
}

class ClientTransfers final : public Transfers {
 public:
  explicit ClientTransfers(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}

  Result<std::optional<Release>> fetch_release(const std::vector<std::string>& endpoints,
                                               const Limits& limits) override {
    RealTime time;
    std::string failures;
    for (const auto& endpoint : endpoints) {
      http::Request request;
      request.url = endpoint;
      request.headers = {{"Accept", "application/json"}};
      request.timeout = limits.feed;
      auto response = client_->open(request, time);
      std::string failure;
      std::string body;
      if (!response) {
        failure = response.error();
      } else if ((*response)->status() == 204) {
        return std::optional<Release>();
      } else if (!success((*response)->status())) {
        failure = "the feed answered " + status_text((*response)->status());
      } else if (auto read = read_body(**response, body, "the release document", limits.feed_bytes, limits,
                                       /*watch_stall=*/false);
                 !read) {
        failure = read.error();
      } else if (auto release = read_release(body, current_target()); !release) {
        failure = release.error();
      } else {
        return std::optional<Release>(std::move(*release));
      }
      // Each failing endpoint adds "endpoint: reason", joined by "; ", so the final error names
      // every attempt.
      if (!failures.empty()) failures += "; ";
      failures += endpoint + ": " + failure;
    }
    // Also reached with no endpoints at all, and then the list of failures is empty.
    return err("no update endpoint gave a release document: " + failures);
  }

  Result<std::vector<std::uint8_t>> fetch_package(const std::string& url, const Limits& limits) override {
    RealTime time;
    http::Request request;
    request.url = url;
    request.timeout = limits.download;
    auto stream = client_->open(request, time);
    if (!stream) return err("couldn't download the update: " + stream.error());
    if (!success((*stream)->status()))
      return err("couldn't download the update: the server answered " + status_text((*stream)->status()));
    std::vector<std::uint8_t> package;
    // Only the package watches for stalls; the small release document relies on its request
    // timeout alone.
    if (auto read = read_body(**stream, package, "the package", limits.package_bytes, limits,
                              /*watch_stall=*/true);
        !read) {
      return err("couldn't download the update: " + read.error());
    }
    return package;
  }

 private:
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::shared_ptr<Transfers> client_transfers(std::shared_ptr<http::Client> client) {
  return std::make_shared<ClientTransfers>(std::move(client));
}

}  // namespace platform::updater
