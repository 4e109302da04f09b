// Quick-ID issue throughput: every issue walks the whole registry (its periodic cleanup) before
// drawing a code, so the cost grows with the registry. Measured at an empty registry and at a
// registry one short of its largest capacity (8192).
//
//   build/bin/quick_id_bench

#include <benchmark/benchmark.h>

#include <atomic>

#include "server/core/server.hpp"

namespace {

using namespace std::chrono_literals;
using server::core::TimePoint;

void RunIssue(benchmark::State& state, int prefill) {
  auto srv =
      server::core::NewServer(0, 10000, false, 60, 300, "", 0, "", 0, true, 120, 20, 30, false);
  std::atomic<int64_t> ns{1'000'000'000'000};
  srv->clock = [&] { return TimePoint(std::chrono::nanoseconds(ns.load())); };
  srv->QuickIdTTL = 1000s;
  for (int i = 0; i < prefill; ++i) {
    if (!srv->issueQuickId()) state.SkipWithError("prefill failed");
  }
  // Each measured id lives 1 ns and the clock moves 2 ns per issue, so the next issue's cleanup
  // walk removes it: the registry keeps its size.
  srv->QuickIdTTL = 1ns;
  for (auto _ : state) {
    ns += 2;
    auto issued = srv->issueQuickId();
    if (!issued) state.SkipWithError(issued.error().Message().c_str());
    benchmark::DoNotOptimize(issued);
  }
  state.counters["registry"] = static_cast<double>(srv->quickIdCount());
}

void BM_IssueEmptyRegistry(benchmark::State& state) {
  RunIssue(state, 0);
}
void BM_IssueFullRegistry(benchmark::State& state) {
  RunIssue(state, 8191);
}

BENCHMARK(BM_IssueEmptyRegistry);
BENCHMARK(BM_IssueFullRegistry);

}  // namespace

BENCHMARK_MAIN();
