// Reading one "state" event: our record reader against a plain parse of the same bytes into a DOM.
// Target: at least 100 MB/s, and no more than 1.5 times the DOM parse's time (counter "ratio").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "src/records.h"

using namespace tessel;

namespace {

// A realistic state of about 2 KB: a dozen tray entries, a window spec, and members this program
// doesn't know (the daemon's own session list), which the reader skips.
const std::string& state_json() {
  static const std::string json =
      R"({"launchedBy":"desktop","desktop":{"tray":{"tone":"attention",)"
      R"("tooltip":"Corvane Tessel \u2014 2 sessions running, update ready","items":[)"
      R"({"type":"normal","label":"Open Tessel","enabled":true,"action":"openTessel","icon":null},)"
      R"({"type":"normal","label":"Open dashboard","enabled":true,"action":"openDashboard"},)"
      R"({"type":"separator"},)"
      R"({"type":"normal","label":"Host online on port 4823","enabled":false,"icon":"online"},)"
      R"({"type":"normal","label":"2 sessions running","enabled":false,"icon":"attention"},)"
      R"({"type":"normal","label":"Pair a new device\u2026","enabled":true,"action":"pair"},)"
      R"({"type":"separator"},)"
      R"({"type":"checkbox","label":"Pause sessions","enabled":true,"checked":false,"action":"togglePause"},)"
      R"({"type":"checkbox","label":"Start with Windows","enabled":true,"checked":true,)"
      R"("action":"toggleStartWithWindows"},)"
      R"({"type":"normal","label":"Update host to 2.4.1","enabled":true,"action":"updateHost","icon":"attention"},)"
      R"({"type":"normal","label":"Restart to update","enabled":true,"action":"restartToUpdate"},)"
      R"({"type":"separator"},)"
      R"({"type":"normal","label":"Quit Corvane Tessel","enabled":true,"action":"quit"}]},)"
      R"("window":{"layout":"status","width":1280,"height":800,"minWidth":960,"minHeight":640,"resizable":true},)"
      R"("dashboardUrl":"http://127.0.0.1:4823/dashboard","sessionsRunning":2,)"
      R"("host":{"version":"2.4.0","latest":"2.4.1","uptimeSeconds":86400.5,"paired":true,"sessions":[)"
      R"({"id":"5f0c2a7e-3b1d-4c8e-9a62-1d7b3e4f5a60","name":"Design review","device":"Studio laptop",)"
      R"("startedAt":"2024-05-14T09:12:44Z","participants":4,"muted":false,"tags":["video","screen"]},)"
      R"({"id":"9b8e7d6c-5a4b-4c3d-8e2f-1a0b9c8d7e6f","name":"Build farm","device":"Office desktop",)"
      R"("startedAt":"2024-05-14T10:02:17Z","participants":1,"muted":true,"tags":[]}]},)"
      R"("notices":[{"level":"info","text":"A newer host is available: 2.4.1"},)"
      R"({"level":"warning","text":"Pairing code expires in 10 minutes"}]}})";
  return json;
}

void ReadStateSnapshot(benchmark::State& state) {
  const std::string& json = state_json();
  // One untimed read first; aborting when it fails keeps the loop from timing a reader that
  // rejects this input.
  if (!read_state_snapshot(json)) std::abort();
  for (auto _ : state) {
    auto snapshot = read_state_snapshot(json);
    benchmark::DoNotOptimize(snapshot);
  }
  // With SetBytesProcessed the library reports bytes per second, the figure compared against the
  // 100 MB/s target.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(ReadStateSnapshot);

// The baseline: a full nlohmann DOM parse of the same text, timed on its own like the reader.
void DomParse(benchmark::State& state) {
  const std::string& json = state_json();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(json);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(DomParse);

// Both, interleaved in one run so they see the same machine load; "ratio" is our time over the DOM's.
void ReaderToDomRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& json = state_json();
  // Each iteration times 200 reads and then 200 DOM parses back to back. The durations add up
  // across iterations, and ratio divides the totals: 1.2 s of reading against 1.0 s of parsing
  // gives 1.2, under the 1.5 target.
  constexpr int kBatch = 200;
  Clock::duration ours{}, dom{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto snapshot = read_state_snapshot(json);
      benchmark::DoNotOptimize(snapshot);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto parsed = nlohmann::json::parse(json);
      benchmark::DoNotOptimize(parsed);
    }
    auto t2 = Clock::now();
    ours += t1 - t0;
    dom += t2 - t1;
  }
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // Bytes each side handled. For example, 10 iterations of 200 passes over a 2000-byte text is
  // 4,000,000 bytes, and done in 0.02 s that gives 200 MB/s.
  double bytes = static_cast<double>(state.iterations()) * kBatch * static_cast<double>(json.size());
  state.counters["reader_MB/s"] = bytes / seconds(ours) / 1e6;
  state.counters["dom_MB/s"] = bytes / seconds(dom) / 1e6;
  state.counters["ratio"] = seconds(ours) / seconds(dom);
}
BENCHMARK(ReaderToDomRatio);

}  // namespace
