// Server calls through a whole device link under load (bench/link_server.hpp). Each iteration
// sends a burst of "system.info" calls at once (100, as agents send them, or 1,000), without
// waiting for any result, then reads all the results; `calls` is the rate, p50_us and p99_us
// the latencies. A call's latency runs from the moment its call frame is handed to the server's
// socket to the arrival of its result frame, matched by id: with 1,000 in flight it is mostly
// queueing behind the burst.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/link_server.hpp"

namespace {

using tellune::bench::LinkedApp;
using tellune::bench::Round;

double percentile(const std::vector<double>& sorted, int percent) {
  return sorted[sorted.size() * static_cast<std::size_t>(percent) / 100];
}

void BM_DeviceLinkCallsInFlight(benchmark::State& state) {
  const int calls_in_flight = static_cast<int>(state.range(0));
  LinkedApp linked;
  if (!linked.error.empty()) {
    state.SkipWithError(linked.error.c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    Round round = linked.server().round(calls_in_flight);
    if (!round.error.empty()) {
      state.SkipWithError(round.error.c_str());
      break;
    }
    micros.insert(micros.end(), round.micros.begin(), round.micros.end());
  }
  if (!micros.empty()) {
    std::ranges::sort(micros);
    state.counters["p50_us"] = percentile(micros, 50);
    state.counters["p99_us"] = percentile(micros, 99);
  }
  state.counters["calls"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * calls_in_flight, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DeviceLinkCallsInFlight)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
