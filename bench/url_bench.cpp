// Parse time per URL over the addresses the program meets: the daemon on 127.0.0.1, update feeds,
// data: and mailto: links.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "platform/formats/url.h"

namespace {

// Loopback addresses with ports, paths and a query, https feed paths, two data: forms, a mailto:
// with a query, and a link with a fragment.
constexpr std::array<std::string_view, 8> kTypical = {
    "http://127.0.0.1:43117/api/desktop/state",
    "http://127.0.0.1:5173/dashboard?session=42",
    "https://updates.corvane.example/tessel/stable/latest.json",
    "https://downloads.corvane.example/tessel/releases/v0.1.6/latest.json",
    "data:text/plain;base64,SGVsbG8sIHdvcmxkIQ==",
    "data:image/svg+xml,%3Csvg%20xmlns='http://www.w3.org/2000/svg'/%3E",
    "mailto:support@corvane.example?subject=Tessel%20feedback",
    "https://corvane.example/docs/getting-started#pairing",
};

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view input : kTypical) {
      auto parsed = platform::url::parse(input);
      benchmark::DoNotOptimize(parsed);
    }
  }
  // Items are single URLs, so items per second counts each of the eight parses.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTypical.size()));
}
BENCHMARK(BM_ParseTypical);

void BM_ParseEach(benchmark::State& state) {
  // The benchmark argument picks one entry, and the label keeps its first 40 characters so long
  // addresses fit the report.
  std::string_view input = kTypical[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(input.substr(0, 40)));
  for (auto _ : state) {
    auto parsed = platform::url::parse(input);
    benchmark::DoNotOptimize(parsed);
  }
}
// DenseRange(0, 7) registers one benchmark for each of the eight entries.
BENCHMARK(BM_ParseEach)->DenseRange(0, kTypical.size() - 1);

void BM_ParseAndHref(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view input : kTypical) {
      // Times the parse plus writing the URL back out with href().
      auto href = platform::url::parse(input)->href();
      benchmark::DoNotOptimize(href);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTypical.size()));
}
BENCHMARK(BM_ParseAndHref);

void BM_ParseRelativeToDaemon(benchmark::State& state) {
  // The base is parsed once, outside the timed loop; each iteration resolves a relative path with
  // a ".." segment against it.
  auto base = platform::url::parse("http://127.0.0.1:43117/api/desktop/");
  for (auto _ : state) {
    auto parsed = platform::url::parse("../shutdown?force=1", &*base);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseRelativeToDaemon);

void BM_ParseInternationalDomain(benchmark::State& state) {
  for (auto _ : state) {
    // The literal is split because 'c' is a hex digit: without the split, the \xBC escape would
    // run into "cher".
    auto parsed = platform::url::parse(
        "https://b\xC3\xBC"
        "cher.example/");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseInternationalDomain);

}  // namespace
