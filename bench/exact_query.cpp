// Exact vector queries on the query pool: rows/s of one query over a block
// of 64-dimensional rows (all rows selected, top 10), with pools of 1 worker
// (the calling thread scans), 2 workers and one per core (a query uses at
// most four chunks). The first argument is the worker count (0: one per
// core), the second the row count: 500,000 rows (128 MB, bound by memory
// bandwidth) and 16,384 rows (4 MB, cache resident).
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "query/exact_query.h"
#include "query/query_pool.h"

namespace {

using namespace qe;

constexpr uint64_t kMaxRows = 500'000, kDims = 64;

struct Block {
  std::vector<float> values;
  std::vector<float> query;
  ::Roaring all;
};

const Block& block() {
  static const Block b = [] {
    Block out;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    out.values.resize(kMaxRows * kDims);
    for (float& x : out.values) x = u(rng);
    out.query.resize(kDims);
    for (float& x : out.query) x = u(rng);
    out.all.addRange(0, kMaxRows);
    return out;
  }();
  return b;
}

void BM_ExactQueryOnPool(benchmark::State& state) {
  const Block& b = block();
  const uint64_t rows = static_cast<uint64_t>(state.range(1));
  const std::span<const float> values(b.values.data(), rows * kDims);
  const uint64_t workers = state.range(0) == 0 ? std::thread::hardware_concurrency() : state.range(0);
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto pool = start_query_pool(workers, accountant).value();
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  for (auto _ : state) {
    ExactDispatchContext ctx{accountant, &deadline, nullptr, pool.get(), 0, pool->take_exact_worker_tickets(4)};
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
    auto r = dispatch_exact_vector_query(values, rows, b.all, b.query, kDims, 10, ctx, reservation);
    benchmark::DoNotOptimize(r.value().hits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["workers"] = static_cast<double>(workers);
}

BENCHMARK(BM_ExactQueryOnPool)
    ->ArgsProduct({{1, 2, 0}, {500'000, 16'384}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
