// Exact scans on one thread: rows/s and GB/s of the F32 top-k scan and of
// the exact tier's squared-distance query on a pool of one worker (the
// calling thread scans), next to the single-core streaming read bandwidth of
// a plain sum over the same bytes (the "stream_GBps" counter; "of_stream" is
// the scan's share of it), and the Bit4 coarse scan followed by the exact
// rescore of its best candidates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "kernels/dispatch.h"
#include "query/exact_query.h"
#include "query/query_pool.h"
#include "quant/bits4/controlled.h"
#include "quant/int8.h"
#include "quant/splitmix64.h"
#include "scan/exact_scan.h"
#include "scan/rescore.h"
#include "support/plain_sum.h"

namespace {

using namespace qe;

// Times exact scans over pseudo-random float rows that dataset() generates once per (rows, d)
// shape and keeps for the whole process. Each benchmark does its set-up first, then runs one scan
// per iteration and turns the iteration count into rate counters. The two F32 scans finish in
// report_of_stream, which relates their byte rate to the bandwidth measured when the rows were
// generated. Bit4 codes are added to a cached shape when the coarse-scan benchmark asks for them,
// so the other benchmarks never wait for the encoding unless it has already run.
struct Dataset {
  uint64_t rows = 0, d = 0;
  std::vector<float> values;
  std::vector<float> query;
  std::vector<uint8_t> codes;
  std::vector<Bit4Factors> factors;
  double stream_gbps = 0.0;
};

// A SplitMix64 step: the state advances by a fixed constant and a mixed copy is returned, so equal
// seeds give equal data. The top 53 bits become a fraction in [0, 1), which is then stretched to
// -1..1; z >> 11 == 2^52 gives 0.5 and so 0.0.
float next_value(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<float>(static_cast<double>(z >> 11) * 0x1p-53 * 2.0 - 1.0);
}

using qe::bench::plain_sum;

double measure_stream_gbps(const std::vector<float>& values) {
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_sum(values.data(), values.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, values.size() * 4.0 / seconds / 1e9);
  }
  return best;
}

// The returned reference stays valid until the process exits: entries are never erased, and each
// Dataset sits behind its own pointer. The cache has no lock, so calls must come from one thread
// at a time.
const Dataset& dataset(uint64_t rows, uint64_t d, bool with_codes) {
  static std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[{rows, d}];
  if (!slot) {
    slot = std::make_unique<Dataset>();
    slot->rows = rows;
    slot->d = d;
    // The seed depends on the shape alone (200000 x 128 gives 6200128), so runs of the same shape
    // scan identical values.
    uint64_t state = rows * 31 + d;
    slot->values.resize(rows * d);
    for (float& v : slot->values) v = next_value(state);
    slot->query.resize(d);
    // Continues the state left by the rows, so the query is a fresh draw and not a repeat of the
    // first row.
    for (float& v : slot->query) v = next_value(state);
    slot->stream_gbps = measure_stream_gbps(slot->values);
  }
  // Empty codes mean "not encoded yet", which lets a shape first cached without codes gain them
  // later while its values stay untouched.
  if (with_codes && slot->codes.empty()) {
    const uint64_t w = bit4_code_bytes(d);
    slot->codes.resize(rows * w);
    slot->factors.resize(rows);
    // Row r owns the w code bytes from r * w and the factors at index r; the scan relies on both
    // arrays keeping this row order.
    for (uint64_t r = 0; r < rows; ++r)
      slot->factors[r] = encode_bit4_controlled(std::span(slot->values.data() + r * d, d),
                                                std::span(slot->codes.data() + r * w, w))
                             .value();
  }
  return *slot;
}

// of_stream works by units: total GB over the reference GB/s is the time the plain sum would need,
// and kIsRate divides that by the time the scan took. Ten scans of 102.4 MB against 10.24 GB/s
// give 0.1 s; if they took 0.2 s, the counter shows 0.5.
void report_of_stream(benchmark::State& state, const Dataset& data) {
  const double bytes = double(state.iterations()) * data.values.size() * 4;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations() * data.rows), benchmark::Counter::kIsRate);
  state.counters["stream_GBps"] = data.stream_gbps;
  // The scan's GB/s over the reference, filled in from the timing below.
  state.counters["of_stream"] = benchmark::Counter(bytes / 1e9 / data.stream_gbps, benchmark::Counter::kIsRate);
}

// Runs the reference sum as a benchmark of its own, so its rate can be read beside the scans under
// the same timing method.
void BM_StreamSum(benchmark::State& state) {
  const Dataset& data = dataset(state.range(0), state.range(1), false);
  for (auto _ : state) benchmark::DoNotOptimize(plain_sum(data.values.data(), data.values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.values.size() * 4));
  state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations() * data.rows), benchmark::Counter::kIsRate);
}

void BM_ExactScanF32(benchmark::State& state) {
  ensure_distance_kernels();
  const Dataset& data = dataset(state.range(0), state.range(1), false);
  // Built ahead of the loop, so preparing the block is not part of the scan time.
  const ExactScanInput input{ExactScanQuery::of_f32(data.query),
                             ExactScanRows::of_block(prepare_f32_block(data.values))};
  for (auto _ : state) {
    auto out = scan_row_range_exact(input, 10, 0, data.rows, nullptr);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  report_of_stream(state, data);
}

// The exact tier's query over every row, top 10.
void BM_ExactTierOneWorker(benchmark::State& state) {
  ensure_distance_kernels();
  const Dataset& data = dataset(state.range(0), state.range(1), false);
  ::Roaring all;
  // addRange excludes its upper end, so the bitmap holds exactly rows 0 to data.rows - 1.
  all.addRange(0, data.rows);
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto pool = start_query_pool(1, accountant).value();
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  for (auto _ : state) {
    // The context, its worker tickets and the reservation are made anew for each query, so their
    // cost is included in the timing. The context points at `deadline`, which therefore has to
    // outlive the loop.
    ExactDispatchContext ctx{accountant, &deadline, nullptr, pool.get(), 0, pool->take_exact_worker_tickets(4)};
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();
    auto out = dispatch_exact_vector_query(data.values, data.rows, all, data.query, data.d, 10, ctx, reservation);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  report_of_stream(state, data);
}

void BM_Bit4CoarseThenExactRescore(benchmark::State& state) {
  ensure_distance_kernels();
  const Dataset& data = dataset(state.range(0), state.range(1), true);
  const uint64_t candidates = state.range(2), top_k = 10;
  // Quantized once before the loop: the timing leaves this step out, and every iteration scans
  // with the same query codes.
  const QuantizedQuery query = quantize_query_int8_stochastic(data.query, 1).value();
  const ExactScanInput input{ExactScanQuery::of_bit4(query), ExactScanRows::of_bit4(data.codes, data.factors)};
  // Declared outside the loop so that clear() keeps their capacity and later iterations need not
  // allocate again.
  std::vector<float> coarse;
  std::vector<uint32_t> retained;
  for (auto _ : state) {
    auto hits = scan_row_range_exact(input, candidates, 0, data.rows, nullptr);
    if (!hits.ok()) state.SkipWithError(hits.error().message().c_str());
    coarse.clear();
    retained.clear();
    // Splits the hits into parallel arrays: coarse[i] must stay the score of retained[i].
    for (const ScoredRow& h : hits->hits) {
      coarse.push_back(h.score);
      retained.push_back(static_cast<uint32_t>(h.row));
    }
    RescoreRequest request;
    request.all_candidates = true;
    request.coarse_scores = coarse;
    // A view of `retained`, which must not be changed until the rescore has returned.
    request.retained_rows = std::span<const uint32_t>(retained);
    request.squared_l2 = true;
    request.prefetch = true;
    auto out = rescore_candidates_exact(data.query, data.values, data.d, request, top_k);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations() * data.rows), benchmark::Counter::kIsRate);
  // Counts the code bytes alone, without the factors or the floats read by the rescore, so this
  // figure is not comparable with the GB/s of the F32 scans.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.codes.size()));
}

BENCHMARK(BM_StreamSum)->Args({200000, 128})->Args({100000, 768})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactScanF32)->Args({200000, 128})->Args({100000, 768})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactTierOneWorker)->Args({200000, 128})->Args({100000, 768})->Unit(benchmark::kMillisecond);
// The third argument is how many coarse hits go on to the rescore: 100 are kept and narrowed to
// 10.
BENCHMARK(BM_Bit4CoarseThenExactRescore)->Args({200000, 128, 100})->Args({100000, 768, 100})->Unit(benchmark::kMillisecond);

}  // namespace
