// Posting-stream decoding, the hot path of every lexical query and region
// load: the header and block table, every block's flat values (what cursors
// read), whole lists as posting records (what region loading and rewriting
// read), and encoding for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fts/posting_stream.h"

namespace {

using namespace qe;

// `count` postings with row gaps of 1..2*gap and 1..3 positions each.
PostingList make_list(size_t count, uint32_t gap) {
  // The fixed seed gives the same list for the same count and gap, so the decoding and encoding
  // benchmarks work on identical postings.
  std::mt19937 rng(42);
  PostingList list;
  list.reserve(count);
  uint32_t row = 0;
  for (size_t i = 0; i < count; ++i) {
    // The added 1 keeps rows strictly ascending with no duplicates. With gap 8 a step is 1..16;
    // the largest case, 100,000 postings at gap 1000, ends at 200,000,000 at most, which fits
    // uint32_t.
    row += 1 + rng() % (2 * gap);
    LexicalPosting p;
    p.row = row;
    uint32_t at = rng() % 20;
    const uint32_t tf = 1 + rng() % 3;
    for (uint32_t k = 0; k < tf; ++k) {
      p.positions.push_back(at);
      // Positions strictly ascend within a posting: three of them reach at most 19 + 40 + 40 = 99.
      at += 1 + rng() % 40;
    }
    // tf has to equal the number of positions pushed above.
    p.tf = tf;
    list.push_back(std::move(p));
  }
  return list;
}

Bytes make_stream(size_t count, uint32_t gap) {
  const PostingList list = make_list(count, gap);
  return encode_qpst_stream_block64(list, compute_block_maxima_block64(list, {}));
}

void BM_DecodeHeaderAndTable(benchmark::State& state) {
  const Bytes stream = make_stream(static_cast<size_t>(state.range(0)), 8);
  for (auto _ : state) {
    auto decoded = decode_qpst_stream(stream);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_DecodeHeaderAndTable)->Arg(1000)->Arg(100000);

void BM_DecodeBlockValues(benchmark::State& state) {
  const Bytes stream = make_stream(static_cast<size_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  // Parsed once outside the timed loop, so only the per-block work is measured.
  const DecodedPostingStream decoded = decode_qpst_stream(stream).value();
  DecodedBlockValues values;
  for (auto _ : state) {
    for (size_t b = 0; b < decoded.blocks.size(); ++b) {
      auto r = decode_qpst_block_values(decoded, b, values);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(values.rows.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
  // Bytes are those of the whole encoded stream, header and table included, not of the decoded
  // values.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
// The last two cases differ only in row gap, which shows what wider gaps cost at equal count.
BENCHMARK(BM_DecodeBlockValues)->Args({1000, 8})->Args({100000, 8})->Args({100000, 1000});

void BM_DecodePostingList(benchmark::State& state) {
  const Bytes stream = make_stream(static_cast<size_t>(state.range(0)), 8);
  for (auto _ : state) {
    // Parsing stays inside the loop, so the time covers the whole way from bytes to records.
    auto decoded = decode_qpst_stream(stream);
    auto list = decode_qpst_postings(*decoded);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_DecodePostingList)->Arg(1000)->Arg(100000);

void BM_EncodePostingList(benchmark::State& state) {
  const PostingList list = make_list(static_cast<size_t>(state.range(0)), 8);
  for (auto _ : state) {
    // The block maxima are recomputed each iteration and count towards the encoding time.
    auto maxima = compute_block_maxima_block64(list, {});
    auto bytes = encode_qpst_stream_block64(list, maxima);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_EncodePostingList)->Arg(1000)->Arg(100000);

}  // namespace
