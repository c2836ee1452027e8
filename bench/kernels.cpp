// Distance kernels, scalar vs AVX2: ns per distance (Time / items) and GB/s
// of row data, at d = 128, 768, 1536, over a row set that stays in L1/L2.
// Also a plain AVX2+FMA f32 dot-product loop as the speed reference for the
// f32 kernel, the exact tier's batched squared distances, and the Bit4
// encoder's throughput.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "quant/bits4/controlled.h"
#include "quant/int8.h"

namespace {

using namespace qe;

// Index 0 gives the scalar table, which is always present, and every other index gives the AVX2
// table, whose pointer may be null. Callers therefore pass the result through skip_missing before
// they dereference it.
const KernelTable* family(int64_t index) {
  return index == 0 ? &scalar_kernel_table() : avx2_kernel_table();
}

// Rows cycled through per iteration: 32 rows of 1536 f32 are 192 KiB.
constexpr size_t kRows = 32;

// A fixed seed makes the data repeatable, so the scalar and AVX2 runs of one benchmark work on
// identical values. Callers give rows and query different seeds, because equal seeds would make
// the query a copy of the first row.
std::vector<float> random_floats(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// SkipWithError only marks the run as failed and does not leave the benchmark function, so a
// caller must return at once when this yields true.
bool skip_missing(benchmark::State& state, const KernelTable* t) {
  if (t == nullptr) {
    state.SkipWithError("processor lacks AVX2/FMA");
    return true;
  }
  return false;
}

// Call this after the timing loop, for benchmarks that compute one distance per iteration.
// row_bytes covers the stored row only, not the query: at d = 768 an f32 row counts as 3072 bytes.
void finish(benchmark::State& state, size_t row_bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row_bytes));
}

void BM_F32Dot(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1));
  const auto rows = random_floats(kRows * d, 1), q = random_floats(d, 2);
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->f32_dot(q.data(), d, rows.data() + r * d, d));
    // Wraps from row 31 back to row 0, so the offset r * d stays inside the kRows * d buffer.
    r = (r + 1) % kRows;
  }
  finish(state, d * 4);
}

void BM_F16Dot(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1));
  std::vector<uint16_t> rows(kRows * d), q(d);
  std::mt19937 rng(3);
  // Normal numbers of moderate magnitude: exponent 13..16, random mantissa.
  for (auto& h : rows) h = static_cast<uint16_t>(((13 + rng() % 4) << 10) | (rng() & 0x3ff) | (rng() & 0x8000));
  // The query has no sign bit, so its values are all positive, while the rows have random signs.
  // With the half-float bias of 15, exponents 13 to 16 give magnitudes from 0.25 to just under 4,
  // which keeps subnormals, infinities and NaN out of the timing.
  for (auto& h : q) h = static_cast<uint16_t>(((13 + rng() % 4) << 10) | (rng() & 0x3ff));
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->f16_dot(q.data(), d, rows.data() + r * d, d));
    r = (r + 1) % kRows;
  }
  finish(state, d * 2);
}

void BM_Int8Dot(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1));
  std::vector<int8_t> rows(kRows * d), q(d);
  std::mt19937 rng(4);
  // The remainder is 0 to 254, so the codes run from -127 to 127 and -128 never occurs. The cast
  // to int has to come before the subtraction, which would otherwise wrap in unsigned arithmetic.
  for (auto& v : rows) v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  for (auto& v : q) v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->int8_dot(q.data(), d, rows.data() + r * d, d));
    r = (r + 1) % kRows;
  }
  finish(state, d);
}

// Row r owns factors[r] and the bit4_code_bytes(d) bytes of codes that start at r times that size.
struct Bit4Data {
  std::vector<uint8_t> codes;
  std::vector<Bit4Factors> factors;
  QuantizedQuery query;
};

Bit4Data bit4_data(size_t d, size_t rows) {
  Bit4Data b;
  const size_t f = bit4_code_bytes(d);
  // Both arrays get their full size first because the encoder writes each row's code straight into
  // its slice of codes.
  b.codes.resize(rows * f);
  b.factors.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    const auto x = random_floats(d, 100 + r);
    b.factors[r] = encode_bit4_controlled(x, {b.codes.data() + r * f, f}).value();
  }
  b.query = quantize_query_int8_stochastic(random_floats(d, 7), 0).value();
  return b;
}

// One row at a time through the raw-nibble slot (graph building's use).
void BM_Bit4Int8DotRaw(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1)), f = bit4_code_bytes(d);
  // Encoding happens here, before the loop, so only the kernel call is timed.
  const Bit4Data b = bit4_data(d, kRows);
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->bit4_int8_dot_raw(b.query.codes.data(), d, b.query.code_sum,
                                                  b.codes.data() + r * f, f));
    r = (r + 1) % kRows;
  }
  finish(state, f);
}

// Scaled estimates of consecutive rows (exact scans), per row.
void BM_Bit4ScoreRows(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1)), f = bit4_code_bytes(d);
  const size_t rows = 256;
  const Bit4Data b = bit4_data(d, rows);
  std::vector<float> out(rows);
  for (auto _ : state) {
    // One call scores all 256 rows, so the totals below multiply by rows instead of using finish,
    // which counts one item per iteration.
    t->bit4_score_rows(b.query.codes.data(), d, b.query.code_sum, b.codes.data(), b.codes.size(),
                       d, b.factors.data(), rows, b.query.scale, out.data(), rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * f));
}

// The reference: a straightforward AVX2+FMA dot product with two (and four)
// accumulators, no reduction-order constraints.
template <int Accumulators>
__attribute__((target("avx2,fma"))) float plain_fma_dot(const float* a, const float* b, size_t n) {
  // Separate accumulators let multiply-adds overlap instead of each waiting for the previous
  // result. Two of them consume 16 floats per step and four consume 32.
  __m256 acc[Accumulators];
  for (auto& x : acc) x = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 * Accumulators <= n; i += 8 * Accumulators)
    for (int k = 0; k < Accumulators; ++k)
      acc[k] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8 * k), _mm256_loadu_ps(b + i + 8 * k), acc[k]);
  __m256 s = acc[0];
  for (int k = 1; k < Accumulators; ++k) s = _mm256_add_ps(s, acc[k]);
  // The aligned store below requires a 32-byte boundary and may fault without it.
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  float sum = 0.0f;
  for (float l : lanes) sum += l;
  // Handles the elements left after the last full step. The registered sizes 128, 768 and 1536 are
  // multiples of 32, so there it does not run.
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

template <int Accumulators>
void BM_F32DotPlainFma(benchmark::State& state) {
  // The loop is compiled for AVX2 and FMA whatever the processor, so it must not be reached
  // without them.
  if (skip_missing(state, avx2_kernel_table())) return;
  const size_t d = static_cast<size_t>(state.range(0));
  // Same seeds as BM_F32Dot, so both time the same numbers.
  const auto rows = random_floats(kRows * d, 1), q = random_floats(d, 2);
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plain_fma_dot<Accumulators>(q.data(), rows.data() + r * d, d));
    r = (r + 1) % kRows;
  }
  finish(state, d * 4);
}

// The exact tier's distances: sixteen rows per call, as the exact scan batches
// them (the scan streams from memory; this set stays in cache and shows the
// compute ceiling).
void BM_NegSquaredL2Rows(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1));
  constexpr size_t kBatch = 16;
  const auto rows = random_floats(kRows * d, 1), q = random_floats(d, 2);
  const float* x[kRows];
  for (size_t r = 0; r < kRows; ++r) x[r] = rows.data() + r * d;
  double out[kBatch];
  size_t r = 0;
  for (auto _ : state) {
    t->f32_neg_squared_l2_rows(q.data(), d, x + r, kBatch, nullptr, out);
    benchmark::DoNotOptimize(out);
    // r alternates between 0 and 16. kRows must stay a multiple of kBatch, or x + r would run past
    // the pointer array.
    r = (r + kBatch) % kRows;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * d * 4));
}

// Vectors per second of the Bit4 encoder with each family's loops, on one
// thread.
void BM_Bit4Encode(benchmark::State& state) {
  const KernelTable* t = family(state.range(0));
  if (skip_missing(state, t)) return;
  const size_t d = static_cast<size_t>(state.range(1));
  std::vector<std::vector<float>> inputs;
  for (uint64_t s = 0; s < 16; ++s) inputs.push_back(random_floats(d, 50 + s));
  std::vector<uint8_t> code(bit4_code_bytes(d));
  size_t i = 0;
  for (auto _ : state) {
    // The family's own loops are passed in explicitly, unlike in bit4_data, which leaves that
    // argument at its default. The 16 inputs take turns and each overwrites the same code buffer.
    benchmark::DoNotOptimize(encode_bit4_controlled(inputs[i], code, t->bit4_encode));
    i = (i + 1) % inputs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_QuantizeQueryStochastic(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const auto x = random_floats(d, 9);
  // Each iteration also pays for creating and destroying the returned result. No family is chosen
  // here, so range(0) is the dimension.
  for (auto _ : state) benchmark::DoNotOptimize(quantize_query_int8_stochastic(x, 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Registers six runs, two families by three dimensions. The argument order is what the benchmarks
// read as range(0) and range(1). AVX2 runs are registered on every processor and skipped at run
// time where unsupported.
void family_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"avx2", "d"});
  for (int64_t fam : {0, 1})
    for (int64_t d : {128, 768, 1536}) b->Args({fam, d});
}

BENCHMARK(BM_F32Dot)->Apply(family_args);
BENCHMARK(BM_F32DotPlainFma<2>)->ArgName("d")->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_F32DotPlainFma<4>)->ArgName("d")->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_F16Dot)->Apply(family_args);
BENCHMARK(BM_Int8Dot)->Apply(family_args);
BENCHMARK(BM_Bit4Int8DotRaw)->Apply(family_args);
BENCHMARK(BM_Bit4ScoreRows)->Apply(family_args);
BENCHMARK(BM_NegSquaredL2Rows)->Apply(family_args);
BENCHMARK(BM_Bit4Encode)->Apply(family_args);
BENCHMARK(BM_QuantizeQueryStochastic)->ArgName("d")->Arg(768);

}  // namespace
