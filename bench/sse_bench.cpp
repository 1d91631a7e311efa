// SseDecoder::feed on a stream of ~2 KB "state" events: 64 KiB chunks against a plain memchr scan of
// the same bytes, and the same stream fed one byte per call.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "src/sse.h"

using tessel::SseDecoder;
using tessel::SseEvent;

namespace {

constexpr std::size_t kChunk = 64 << 10;

// About 8 MiB of events shaped like the daemon's state: one JSON data line of ~2 KB each. `titles`
// says how many session titles hold non-ASCII text ("Résumé — …", three multi-byte characters in
// ~60 bytes): the first, or all of them.
enum class Titles { kMostlyAscii, kAllAccented };

std::string make_stream(Titles titles) {
  std::string out;
  for (int n = 0; out.size() < (8u << 20); ++n) {
    std::string json = R"({"state":"running","seq":)" + std::to_string(n) + R"(,"sessions":[)";
    for (int s = 0; json.size() < 1950; ++s) {
      if (s > 0) json += ',';
      const bool accented = s == 0 || titles == Titles::kAllAccented;
      json += R"({"id":"s-)" + std::to_string(s) + R"(","title":")" +
              (accented ? "Résumé — build " : "Nightly build ") + std::to_string(n) + R"(","paused":false})";
    }
    json += "]}";
    out += "event: state\ndata: " + json + "\n\n";
  }
  return out;
}

const std::string& stream(Titles titles = Titles::kMostlyAscii) {
  static const std::string mostly_ascii = make_stream(Titles::kMostlyAscii);
  static const std::string all_accented = make_stream(Titles::kAllAccented);
  return titles == Titles::kMostlyAscii ? mostly_ascii : all_accented;
}

void BM_FeedChunks(benchmark::State& state) {
  const std::string& bytes = stream(static_cast<Titles>(state.range(0)));
  std::size_t events = 0;
  for (auto _ : state) {
    SseDecoder decoder;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      auto out = decoder.feed(std::string_view(bytes).substr(at, kChunk));
      events += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FeedChunks)
    ->Arg(static_cast<int>(Titles::kMostlyAscii))
    ->Arg(static_cast<int>(Titles::kAllAccented))
    ->Unit(benchmark::kMillisecond);

void BM_MemchrScan(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const char* p = bytes.data() + at;
      const char* end = p + std::min(kChunk, bytes.size() - at);
      while (const void* hit = std::memchr(p, '\n', end - p)) {
        ++lines;
        p = static_cast<const char*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

void BM_FeedOneByte(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    SseDecoder decoder;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      auto out = decoder.feed(std::string_view(bytes).substr(at, 1));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FeedOneByte)->Unit(benchmark::kMillisecond);

}  // namespace
