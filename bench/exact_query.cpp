// Exact vector queries on the query pool: rows/s of one query over a block
// of 64-dimensional rows (all rows selected, top 10), with pools of 1 worker
// (the calling thread scans), 2 workers and one per core (a query uses at
// most four chunks). The first argument is the worker count (0: one per
// core), the second the row count: 500,000 rows (128 MB, bound by memory
// bandwidth) and 16,384 rows (4 MB, cache resident).
//
// BM_ActiveExactQuery: exact (tier 1) top-10 queries through the store over
// 200,000 unsealed 128-dimensional rows (the active segment), with one scan
// worker and with the default, taking turns query by query; the counters
// give both medians and the speed-up. The reference in the same turns: a
// plain sum over as many bytes, on the calling thread and split the same way
// over the store's query pool, which is what this machine's cores and memory
// allow a pooled scan at best (stream_*), and the pool's round trip with no
// work at all after a few idle milliseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "query/exact_query.h"
#include "query/pool_job_completion.h"
#include "query/query_pool.h"
#include "query/vector_query.h"
#include "store/store.h"
#include "store/upsert.h"
#include "support/plain_sum.h"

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

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

using qe::bench::plain_sum;

// The plain sum split into ranges of floats on the query pool's workers,
// posted and awaited the way an exact query's chunks are.
class StreamSumJob final : public QueryPoolJob {
 public:
  StreamSumJob(const std::vector<float>& values, uint64_t slots) : values_(values), completion(slots, 0) {}
  void run_range(uint64_t slot, uint64_t start, uint64_t end) override {
    completion.fill(slot, plain_sum(values_.data() + start, end - start));
  }
  void fill_worker_fault(uint64_t slot) noexcept override { completion.fill(slot, 0); }

 private:
  const std::vector<float>& values_;

 public:
  PoolJobCompletion<uint64_t> completion;
};

// With `empty`, every range is empty: the round trip of posting to the
// workers and waiting for them, without work.
uint64_t pooled_plain_sum(QueryPool& pool, const std::vector<float>& values, const QueryDeadline& deadline,
                          bool empty = false) {
  const uint64_t chunks = std::min(pool.worker_count(), kMaxExactChunks);
  StreamSumJob job(values, chunks);
  {
    auto posting = pool.begin_posting();
    if (!posting.ok()) std::abort();
    for (uint64_t i = 0; i < chunks; ++i) {
      if (!job.completion.add_pending()) std::abort();
      // Even bounds: the sum reads the floats two at a time.
      const uint64_t start = values.size() / chunks * i & ~uint64_t{1};
      const uint64_t end = i + 1 == chunks ? values.size() : values.size() / chunks * (i + 1) & ~uint64_t{1};
      if (!posting.value().send(i, job, i, start, empty ? start : end)) std::abort();
    }
  }
  (void)job.completion.wait_all(deadline);
  uint64_t sum = 0;
  for (auto& slot : job.completion.take_slots()) sum += slot.value_or(0);
  return sum;
}

void BM_ActiveExactQuery(benchmark::State& state) {
  constexpr uint64_t kRows = 200'000, kD = 128, kBatch = 10'000;
  std::string root = (std::filesystem::temp_directory_path() / "qe-bench-active-exact-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  {
    auto opened = open_store(root + "/store", OpenOptions{}, shared_os_file_system(), create_system_clock());
    if (!opened.ok()) std::abort();
    std::unique_ptr<Store> store = std::move(opened).value();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> flat;
    flat.reserve(kRows * kD);
    for (uint64_t first = 0; first < kRows; first += kBatch) {
      WriteRequest request;
      request.documents.resize(kBatch);
      for (uint64_t i = 0; i < kBatch; ++i) {
        DocumentRecord& r = request.documents[i].record;
        r.id = doc_id_from_halves(0, first + i + 1);
        r.revision = 1;
        r.vector.resize(kD);
        for (float& x : r.vector) x = u(rng);
        flat.insert(flat.end(), r.vector.begin(), r.vector.end());
      }
      if (!upsert_documents(*store, std::move(request)).ok()) std::abort();
    }
    std::vector<float> query(kD);
    std::vector<double> one_ms, default_ms;
    auto timed = [&](uint64_t workers) {
      VectorSearchOptions options;
      options.tier.kind = SearchTierKind::Tier1;
      options.max_scan_workers = workers;
      const auto start = std::chrono::steady_clock::now();
      auto ran = run_vector_query(*store, query, nullptr, 10, options, make_undeadlined_context(create_cancel_state()));
      if (!ran.ok() || ran->candidates.size() != 10) std::abort();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    auto pool = get_or_start_query_pool(*store);
    if (!pool.ok()) std::abort();
    const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
    std::vector<double> stream_one_ms, stream_pool_ms, pool_round_trip_ms;
    auto stream_timed = [&](bool pooled, bool empty = false) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(pooled ? pooled_plain_sum(*pool.value(), flat, deadline, empty)
                                      : plain_sum(flat.data(), flat.size()));
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
      for (float& x : query) x = u(rng);
      one_ms.push_back(timed(1));
      default_ms.push_back(timed(0));
      stream_one_ms.push_back(stream_timed(false));
      pool_round_trip_ms.push_back(stream_timed(true, true));
      stream_pool_ms.push_back(stream_timed(true));
    }
    state.counters["one_worker_ms"] = median(one_ms);
    state.counters["default_workers_ms"] = median(default_ms);
    state.counters["speedup"] = median(one_ms) / median(default_ms);
    state.counters["pool_workers"] = static_cast<double>(pool.value()->worker_count());
    state.counters["stream_one_ms"] = median(stream_one_ms);
    state.counters["stream_pool_ms"] = median(stream_pool_ms);
    state.counters["stream_speedup"] = median(stream_one_ms) / median(stream_pool_ms);
    state.counters["pool_round_trip_ms"] = median(pool_round_trip_ms);
    (void)store->close_store();
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_ActiveExactQuery)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
