// The HTTP clients behind the seam, side by side in one run: an event stream (one ~2 KB event at a time,
// the next sent once the reader has the last) and requests like the desktop report (a PUT with a JSON
// body and a time-out, the answer's body unread, on a kept connection). Counters per event or request:
// CPU of the stream's worker thread and of the reading or requesting thread, and how often the worker
// was woken (its context switches).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/curl/curl_client.h"
#include "platform/net/local/local_client.h"

using namespace platform;

namespace {

// Both backends get the same options, with direct set to true; 0 picks the curl client and any
// other value the local one, matching the Arg(0) and Arg(1) registrations below.
std::shared_ptr<http::Client> make(int backend) {
  http::ClientOptions options;
  options.direct = true;
  return backend == 0 ? http::curl_client(options) : http::local_client(options);
}

const char* backend_name(int backend) {
  return backend == 0 ? "curl" : "local";
}

// A server on 127.0.0.1 for one connection at a time: answers every request with 204, or a GET of
// /events with a chunked stream whose events it sends one at a time when told.
class Server {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free loopback port; getsockname reads
  // it back into port_. The accept thread starts last, once listen_ and port_ are set.
  Server() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket makes the blocked accept fail so serve() returns, and stopping_
  // with notify_all wakes any stream() waiting for an event. The accept thread is joined before
  // connections_ is walked, so no thread is added to it during that loop.
  ~Server() {
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listen_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Sends the next event on the open stream.
  void send_event() {
    // Counts one more event due; stream() takes one per chunk it writes, so two calls made before
    // the stream thread wakes still send two chunks.
    std::lock_guard lock(mutex_);
    ++due_;
    cv_.notify_all();
  }

 private:
  // One thread per accepted connection; accept fails once the destructor shuts the socket, which
  // ends this loop.
  void serve() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Serves requests on a kept connection one after another. It buffers until the blank line ending
  // the header, then until the Content-Length body has arrived, then drops that request from the
  // buffer, so any further bytes start the next one. Example: a header ending at offset 120 with
  // Content-Length 48 needs 120 + 4 + 48 = 172 buffered bytes before it is answered.
  void serve(int fd) {
    {
      std::string in;
      char bytes[65536];
      for (;;) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
          if (n <= 0) break;
          in.append(bytes, static_cast<std::size_t>(n));
          continue;
        }
        std::size_t body = 0;
        // The header counts only when found before the blank line (at < end), so body text is
        // never read as a header. The match is case-sensitive and needs this exact spelling.
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
          body = std::stoul(in.substr(at + 16));
        }
        while (in.size() < end + 4 + body) {
          ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
          if (n <= 0) break;
          in.append(bytes, static_cast<std::size_t>(n));
        }
        const bool events = in.starts_with("GET /events");
        in.erase(0, end + 4 + body);
        if (!events) {
          write(fd, "HTTP/1.1 204 No Content\r\n\r\n");
          continue;
        }
        // Each events GET takes a new generation and resets due_. The notify wakes an older stream
        // thread, which sees its generation is stale and returns, so only the newest stream
        // consumes events.
        int generation = 0;
        {
          std::lock_guard lock(mutex_);
          generation = ++streams_;
          due_ = 0;
        }
        cv_.notify_all();
        // After the chunked header the connection belongs to stream(); when that returns, the
        // connection is closed instead of being read for more requests.
        write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        stream(fd, generation);
        break;
      }
      ::close(fd);
    }
  }
  // Sends the events due while this is the latest stream.
  void stream(int fd, int generation) {
    // A fixed payload of 2034 bytes, sent as one HTTP chunk. snprintf writes its size in hex,
    // "7f2\r\n", in front of it, and a CRLF closes the chunk.
    const std::string data =
        "event: state\ndata: {\"state\":\"running\",\"sessions\":[" + std::string(1980, 'x') + "]}\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    const std::string chunk = size + data + "\r\n";
    for (;;) {
      std::unique_lock lock(mutex_);
      // Wakes for a due event, for shutdown, or when a newer stream has replaced this one. The
      // lock is released before sending, so send_event is not held up by a slow socket.
      cv_.wait(lock, [&] { return stopping_ || streams_ != generation || due_ > 0; });
      if (stopping_ || streams_ != generation) return;
      --due_;
      lock.unlock();
      if (!write(fd, chunk)) return;
    }
  }
  // Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer give an
  // error instead of SIGPIPE, and any zero or failed send returns false.
  static bool write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // due_, streams_ and stopping_ are shared with the connection threads and guarded by mutex_.
  int due_ = 0;
  int streams_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
};

// CPU time (ns) and context switches of the "event-stream" threads of this process.
struct ThreadUse {
  double cpu_ns = 0;
  double switches = 0;
};

// Sums over every thread named exactly "event-stream": the first schedstat field, its CPU time in
// nanoseconds, and its voluntary context switches. getline drops the newline of comm so the
// comparison can match. The benchmark's own thread and the server threads have other names and are
// skipped.
ThreadUse stream_threads() {
  ThreadUse use;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "event-stream") continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    schedstat >> ns;
    use.cpu_ns += ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Woken from sleep; preemption by other processes is not counted.
      if (line.starts_with("voluntary_ctxt_switches:"))
        use.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return use;
}

// CPU time of the calling thread alone, so the reader's figure leaves out the worker and the
// server threads.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Each iteration opens a fresh stream, then for each of 1000 events asks the server for one and
// reads chunks until at least 2000 bytes of text have come. The worker's figures are differences
// taken after the stream is open, so the cost of opening it is left out.
void BM_StreamEvents(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  state.SetLabel(backend_name(backend));
  constexpr int kEvents = 1000;
  Server server;
  auto client = make(backend);
  RealTime real;
  double worker_ns = 0, worker_switches = 0, reader_ns = 0;
  long events = 0;
  long reads = 0;
  for (auto _ : state) {
    http::Request request;
    request.url = server.url("/events");
    auto stream = client->open(request, real);
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      return;
    }
    const auto worker_before = stream_threads();
    const double reader_before = thread_cpu_ns();
    for (int i = 0; i < kEvents; ++i) {
      server.send_event();
      std::size_t got = 0;
      // 2000 sits just under the 2034-byte chunk. One read that returns the whole event ends this
      // loop, while an event split over several reads takes more calls, and reads_per_event shows
      // that.
      while (got < 2000) {
        auto read = (*stream)->next_chunk(real, real.now() + std::chrono::seconds(10));
        if (read.kind != http::StreamRead::Kind::kChunk) {
          state.SkipWithError("the stream ended");
          return;
        }
        got += read.text.size();
        ++reads;
      }
    }
    reader_ns += thread_cpu_ns() - reader_before;
    const auto worker_after = stream_threads();
    worker_ns += worker_after.cpu_ns - worker_before.cpu_ns;
    worker_switches += worker_after.switches - worker_before.switches;
    events += kEvents;
  }
  // Each counter is divided by the events summed over all three iterations; worker_ns, for
  // example, totals over 3000 events.
  state.counters["worker_us_per_event"] = worker_ns / 1e3 / static_cast<double>(events);
  state.counters["worker_wakeups_per_event"] = worker_switches / static_cast<double>(events);
  state.counters["reader_us_per_event"] = reader_ns / 1e3 / static_cast<double>(events);
  state.counters["reads_per_event"] = static_cast<double>(reads) / static_cast<double>(events);
}
BENCHMARK(BM_StreamEvents)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Each iteration makes one PUT to the same server and times only the calling thread's CPU around
// fetch. The lambda passed to fetch is true for any status outside 200 to 299. An error, or any
// answer other than 204, stops the benchmark and reports why.
void BM_ReportRequests(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  state.SetLabel(backend_name(backend));
  Server server;
  auto client = make(backend);
  http::Request request;
  request.method = "PUT";
  request.url = server.url("/api/desktop");
  request.headers.emplace_back("authorization", "Bearer 0123456789abcdef");
  request.json(R"({"startWithWindows":false,"appUpdate":null})");
  request.timeout = std::chrono::seconds(10);
  double cpu_ns = 0;
  long requests = 0;
  for (auto _ : state) {
    const double before = thread_cpu_ns();
    auto answer = client->fetch(request, [](long status) { return status < 200 || status > 299; });
    cpu_ns += thread_cpu_ns() - before;
    if (!answer || answer->status != 204) {
      state.SkipWithError(answer ? "not 204" : answer.error().c_str());
      return;
    }
    ++requests;
  }
  state.counters["cpu_us_per_request"] = cpu_ns / 1e3 / static_cast<double>(requests);
}
BENCHMARK(BM_ReportRequests)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
