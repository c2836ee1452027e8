// Top-k collectors: ns per offered row. Rows arriving in rising score order
// are the worst case for a bounded top-k (every row displaces the worst
// kept one); the cost per push must stay logarithmic in k.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "scan/exact_scan_collector.h"
#include "scan/topk.h"

namespace {

using namespace qe;

// Times two top-k collectors over the same 1,048,576 scored rows, each iteration covering building
// a collector, pushing every row and finishing it. The scores are made once per benchmark call,
// before the timed loop, so generating and shuffling them is not measured. Both benchmarks use the
// same grid of k and arrival order, so their items per second compare directly.
constexpr uint64_t kRows = 1 << 20;

std::vector<float> scores(bool rising) {
  std::vector<float> s(kRows);
  // Values stay below 2^24, so the conversion to float is exact and no two rows tie.
  for (uint64_t i = 0; i < kRows; ++i) s[i] = static_cast<float>(i);
  // The fixed seed gives both benchmarks the same permutation.
  if (!rising) std::shuffle(s.begin(), s.end(), std::mt19937_64(1));
  return s;
}

void BM_TopKWithTies(benchmark::State& state) {
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  const auto s = scores(state.range(1) != 0);
  for (auto _ : state) {
    TopKWithTies t(k, kRows);
    for (uint64_t i = 0; i < kRows; ++i) push_topk_with_ties(t, i, s[i]);
    benchmark::DoNotOptimize(finish_topk_with_ties(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_ExactScanCollectorBounded(benchmark::State& state) {
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  const auto s = scores(state.range(1) != 0);
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  for (auto _ : state) {
    // Made anew inside the timed region, since finishing takes the collector by move.
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
    auto c = new_exact_scan_collector(k, kRows, reservation).value();
    for (uint64_t i = 0; i < kRows; ++i)
      if (!push_exact_scan_collector(c, i, s[i], reservation).ok()) state.SkipWithError("push");
    benchmark::DoNotOptimize(finish_exact_scan_collector(std::move(c), reservation));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "rising"});
  for (int64_t k : {10, 1000, 100000, 500000})
    for (int64_t rising : {1, 0}) b->Args({k, rising});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TopKWithTies)->Apply(args);
BENCHMARK(BM_ExactScanCollectorBounded)->Apply(args);

}  // namespace
