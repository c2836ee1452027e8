// Unpacking throughput of bit-packed posting blocks (64 values per block,
// as the lexical index stores them) and of the saturating running sum.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "segment/bit_packing.h"

namespace {

constexpr size_t kBlockValues = 64;
constexpr size_t kBlocks = 1024;

void BM_UnpackBlocks(benchmark::State& state) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const size_t block_bytes = kBlockValues * width / 8;
  std::vector<uint8_t> stream(block_bytes * kBlocks);
  std::mt19937 rng(1);
  for (auto& b : stream) b = static_cast<uint8_t>(rng());
  std::vector<uint32_t> out(kBlockValues);
  for (auto _ : state) {
    // Each block is read from the rest of the stream, as a posting cursor
    // hands it over; the last block has no bytes after it.
    for (size_t b = 0; b < kBlocks; ++b) {
      qe::ByteView rest = qe::ByteView(stream).subspan(b * block_bytes);
      auto r = qe::unpack_bit_packed_u32(rest, width, kBlockValues, out);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlockValues));
}
BENCHMARK(BM_UnpackBlocks)->Arg(1)->Arg(7)->Arg(13)->Arg(32);

void BM_PrefixSumBlocks(benchmark::State& state) {
  std::vector<uint32_t> deltas(kBlockValues * kBlocks);
  std::mt19937 rng(2);
  for (auto& d : deltas) d = rng() % 1000;
  std::vector<uint32_t> work = deltas;
  for (auto _ : state) {
    uint32_t base = 0;
    for (size_t b = 0; b < kBlocks; ++b) {
      std::span<uint32_t> block(work.data() + b * kBlockValues, kBlockValues);
      std::copy_n(deltas.data() + b * kBlockValues, kBlockValues, block.data());
      qe::prefix_sum_u32_saturating(block, base);
      base = block.back();
    }
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlockValues));
}
BENCHMARK(BM_PrefixSumBlocks);

}  // namespace
