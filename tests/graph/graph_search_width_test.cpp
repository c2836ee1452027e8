/*
 * Tests the steps around the beam search: choosing its width, preparing the query, handing
 * candidates to rescoring and assembling the result. Width and preparation run on plain values,
 * while the hand-off test builds a small segment and fills the candidate pool by hand in place of
 * a search. Coarse distances change sign on the way into rescoring, where higher scores are
 * better, and assembly turns the scores back into distances. Failures are checked by message or
 * kind, since each step has its own refusals.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "graph_search_support.h"

namespace qe {
namespace {

TEST(GraphSearchWidth, AdaptiveAndExplicitWidths) {
  struct Case {
    bool explicit_ef;
    uint64_t ef, k;
    uint8_t profile;
    uint64_t rows, expected;
  };
  // Profile 1 gives 4k: 40 for k = 10, 400 for k = 100, cut to 150 when there are just 150 rows.
  // Profiles 0 and 2 do not go below 140 unless the rows run out, as with 5 rows; they reach 200
  // for k = 100 and 280 for k = 200. An explicit ef is taken unchanged, and may equal k or the row
  // count.
  const Case cases[] = {
      {false, 0, 10, 0, 1000, 140}, {false, 0, 100, 0, 1000, 200}, {false, 0, 100, 1, 1000, 400},
      {false, 0, 100, 1, 150, 150}, {false, 0, 10, 1, 1000, 40},   {false, 0, 200, 2, 1000, 280},
      {false, 0, 50, 2, 1000, 140}, {false, 0, 1, 0, 5, 5},        {true, 10, 10, 0, 1000, 10},
      {true, 1000, 10, 1, 1000, 1000},
  };
  for (const Case& c : cases) {
    auto ef = resolve_adaptive_graph_width(GraphWidthRequest{c.explicit_ef, c.ef, c.k, c.profile}, c.rows);
    ASSERT_TRUE(ef.ok()) << ef.error().message();
    EXPECT_EQ(*ef, c.expected) << c.k << " " << int{c.profile} << " " << c.rows;
  }
}

TEST(GraphSearchWidth, Refusals) {
  struct Case {
    GraphWidthRequest request;
    uint64_t rows;
    const char* message;
  };
  // The last two cases pass UINT64_MAX rows so that k clears the row check and the overflow is
  // reached. For profile 1, 4 * 2^62 is 2^64, one more than 64 bits can hold; the overflow is
  // reported rather than cut to the row count.
  const Case cases[] = {
      {{false, 0, 0, 0}, 10, "adaptive graph top-k must be positive"},
      {{false, 0, 11, 0}, 10, "graph top-k 11 exceeds graph row count 10"},
      {{true, 5, 10, 0}, 1000, "explicit graph ef 5 is below top-k 10"},
      {{true, 1001, 10, 0}, 1000, "explicit graph ef 1001 exceeds graph row count 1000"},
      {{false, 0, uint64_t{1} << 62, 1}, UINT64_MAX, "adaptive graph ef overflowed usize"},
      {{false, 0, UINT64_MAX / 10, 0}, UINT64_MAX, "adaptive graph ef overflowed usize"},
  };
  for (const Case& c : cases) {
    auto ef = resolve_adaptive_graph_width(c.request, c.rows);
    ASSERT_FALSE(ef.ok());
    EXPECT_EQ(ef.error().message(), c.message);
  }
}

TEST(GraphSearchWidth, ResolvedWithTheQueryCheckAndTheThreadClass) {
  const std::vector<float> query(16, 0.5f);
  GraphSearchOptions options = graph_search_testing::options_for(query, 10, std::nullopt);
  // Bit 1 is set too, so this also shows that bit 0 takes precedence: 4 * 10 = 40.
  options.graph_profile = 3;  // bit 0 set: the 4k rule
  auto width = resolve_graph_search_width(16, 1000, options, nullptr).value();
  EXPECT_EQ(width.ef, 40u);
  EXPECT_EQ(width.qos_class, 5);
  EXPECT_EQ(width.relative_priority, 0);

  EXPECT_EQ(resolve_graph_search_width(17, 1000, options, nullptr).error().message(),
            "graph search geometry is invalid: query has 16 dimensions, expected 17");
  options.explicit_ef = 5;
  auto refused = resolve_graph_search_width(16, 1000, options, nullptr);
  // A width refusal keeps its own kind and message, without the geometry prefix of the dimension
  // check above.
  EXPECT_EQ(refused.error().kind(), GraphSearchError::Kind::Width);
  EXPECT_EQ(refused.error().message(), "explicit graph ef 5 is below top-k 10");
}

TEST(GraphQueryPreparation, PadsWithZerosAndKeepsTheOwnNorm) {
  std::vector<float> query(100);
  for (size_t i = 0; i < query.size(); ++i) query[i] = 0.01f * static_cast<float>(i) - 0.3f;
  auto prepared = prepare_graph_query(query, 128, 9).value();
  // Quantizing the padded copy with the same seed must give identical codes, because the
  // stochastic rounding depends on the seed.
  std::vector<float> padded(query);
  padded.resize(128, 0.0f);
  auto direct = quantize_query_int8_stochastic(padded, 9).value();
  EXPECT_EQ(prepared.quantized.codes, direct.codes);
  EXPECT_EQ(prepared.quantized.scale, direct.scale);
  EXPECT_EQ(prepared.quantized.code_sum, direct.code_sum);
  // Summed in double over the 100 original values in index order; the exact comparison below
  // depends on that precision and order.
  double norm = 0;
  for (float v : query) norm += double{v} * v;
  EXPECT_EQ(prepared.squared_norm, norm);

  // The reusing form gives the same and keeps its buffers.
  PreparedGraphQuery reused;
  ASSERT_TRUE(prepare_graph_query_into(query, 128, 9, reused).ok());
  // An unchanged address after the second call shows that the code buffer was reused and not
  // allocated again.
  const int8_t* codes = reused.quantized.codes.data();
  ASSERT_TRUE(prepare_graph_query_into(query, 128, 9, reused).ok());
  EXPECT_EQ(reused.quantized.codes.data(), codes);
  EXPECT_EQ(reused.quantized.codes, direct.codes);

  // 64 is less than the 100 query values, and preparation refuses to cut a query short.
  EXPECT_EQ(prepare_graph_query(query, 64, 9).error().message(),
            "graph search geometry is invalid: query padding is smaller than its original dimensions");
  // A single infinite value makes the quantizer fail, and the error keeps the quantization kind.
  query[3] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(prepare_graph_query(query, 128, 9).error().kind(), GraphSearchError::Kind::Quantization);
}

// Integer values with max 127 quantize exactly (scale 1), so the codes show
// the block layout: per 32 dimensions the even offsets, then the odd ones.
TEST(GraphQueryPreparation, CodesComeInBlockLayout) {
  std::vector<float> x(40);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
  // Sets the largest magnitude to 127, so that the other values are already whole codes and
  // rounding has nothing to decide.
  x[39] = 127.0f;
  auto q = quantize_query_int8_stochastic(x, 42).value();
  std::vector<int8_t> expected;
  for (int j = 0; j < 32; j += 2) expected.push_back(static_cast<int8_t>(j));
  for (int j = 1; j < 32; j += 2) expected.push_back(static_cast<int8_t>(j));
  // The second block holds just 8 values and keeps the same order: 32, 34, 36, 38, then 33, 35, 37
  // and the 127 from index 39.
  for (int j = 32; j < 40; j += 2) expected.push_back(static_cast<int8_t>(j));
  for (int j = 33; j < 39; j += 2) expected.push_back(static_cast<int8_t>(j));
  expected.push_back(127);
  EXPECT_EQ(q.codes, expected);
  EXPECT_EQ(q.scale, 0.5);
  // Indices 0 to 38 add up to 741, and the last value brings the sum to 868.
  EXPECT_EQ(q.code_sum, 38 * 39 / 2 + 127);
}

TEST(GraphRescoreHandOff, CoarseDistancesMustFitF32) {
  graph_testing::ScratchDirectory dir;
  auto segment = refinement_testing::segment_with_graph(dir, 1, graph_testing::clustered_vectors(4, 8, 1, 2), 8,
                                                        {{1}, {2}, {3}, {0}}, {1, 1, 1, 1}, 2);
  const auto& cache = graph_search_cache_of(*segment);
  auto cached = get_or_build_graph_search_cache(*cache, *segment, nullptr).value();
  auto scratch = new_graph_scratch(4, 2, 4).value();
  auto context = load_cached_graph_entry(cached.region, graph_search_testing::rescore_rows(*segment),
                                         *cache->entry_seeds, scratch)
                     .value();
  // Filled after the context was made: the context refers to this scratch, so the hand-off sees
  // the new pool.
  scratch.pool = {GraphCandidate{0, 0, 1.5}, GraphCandidate{0, 2, 0.25}};
  auto request = rescore_graph_candidates(context, true, nullptr, 9).value();
  EXPECT_EQ(scratch.rescore_row_ids, (std::vector<uint32_t>{0, 2}));
  // Scores are negated distances, so the nearer row 2 has the higher score.
  EXPECT_EQ(scratch.rescore_scores, (std::vector<float>{-1.5f, -0.25f}));
  EXPECT_TRUE(request.all_candidates);
  EXPECT_EQ(request.coarse_rows, 9u);
  // 64 code bytes for 128 padded dimensions at 4 bits, plus 12 bytes for three f32 factors.
  EXPECT_EQ(request.coarse_row_bytes, 64u + 12u);

  // Finite as a double but beyond f32, so narrowing it would lose the distance; the error names
  // the row.
  scratch.pool.push_back(GraphCandidate{0, 3, double{FLT_MAX} * 4});
  EXPECT_EQ(rescore_graph_candidates(context, true, nullptr, 9).error().message(),
            "graph search geometry is invalid: coarse distance for row 3 is not representable as f32");

  // A rescore source that cannot read the rows stops the hand-off.
  class Unreadable final : public RescoreSource {
   public:
    // Fails on every call, and the text is expected to come through the hand-off unchanged.
    Result<void, std::string> read_rescore_vectors_for_rows(std::span<const uint32_t>) override {
      return Err(std::string("exact scores unavailable for segment x: gone"));
    }
  } unreadable;
  // Removes the oversized distance, which would otherwise cause an error of its own.
  scratch.pool.pop_back();
  context.rescore_source = &unreadable;
  EXPECT_EQ(rescore_graph_candidates(context, true, nullptr, 9).error().message(),
            "exact scores unavailable for segment x: gone");
}

TEST(GraphResultAssembly, DistancesCountersAndRetention) {
  GraphSearchCounters counters;
  counters.scored_candidates = 7;
  RescoreOutput rescored;
  // The second score is slightly positive, as rounding can leave it; its distance would be -1e-9
  // and is raised to 0.
  rescored.results = {RescoredRow{4, -2.5}, RescoredRow{9, 1e-9}};
  rescored.total_bytes = 1234;
  RescoredGraphResult out;
  ASSERT_TRUE(assemble_graph_search_result(8, 128, nullptr, nullptr, counters, 2, Result<void, RescoreError>(Ok{}),
                                           rescored, out)
                  .ok());
  EXPECT_EQ(out.rows, (std::vector<GraphDistanceRow>{{2.5, 4}, {0.0, 9}}));
  EXPECT_EQ(out.counters.rescored_candidates, 2u);
  // 7 coarse candidates plus 2 rescored rows, each of 8 dimensions: 72.
  EXPECT_EQ(out.counters.dimensions_scored, 9u * 8);
  EXPECT_EQ(out.counters.bytes_scored, 1234u);

  ::Roaring allow;
  // The allow-set is empty, so its mere presence turns the too-small pool into a retention
  // failure.
  const Result<void, RescoreError> small = Err(RescoreError::pool_too_small(5, 3));
  auto retained = assemble_graph_search_result(8, 128, &allow, nullptr, counters, 5, small, rescored, out);
  ASSERT_FALSE(retained.ok());
  EXPECT_EQ(retained.error().message(), "filtered graph search retained 3 candidates for requested k=5");
  // Rescoring failed, so the counters cover the coarse work alone: 7 * 8 = 56 dimensions and 7 *
  // 76 = 532 bytes.
  EXPECT_EQ(retained.error().as<GraphSearchError::FilteredRetention>()->counters.dimensions_scored, 7u * 8);
  EXPECT_EQ(retained.error().as<GraphSearchError::FilteredRetention>()->counters.bytes_scored, 7u * 76);
  // Without an allow-set the same failure is a rescoring error.
  auto plain = assemble_graph_search_result(8, 128, nullptr, nullptr, counters, 5, small, rescored, out);
  EXPECT_EQ(plain.error().kind(), GraphSearchError::Kind::Rescore);

  // 2^32 is the first row id that no longer fits in 32 bits; truncated, it would pass for row 0.
  rescored.results = {RescoredRow{uint64_t{1} << 32, -1.0}};
  EXPECT_EQ(assemble_graph_search_result(8, 128, nullptr, nullptr, counters, 1, Result<void, RescoreError>(Ok{}),
                                         rescored, out)
                .error()
                .message(),
            "graph search geometry is invalid: rescored row id exceeds u32");
}

}  // namespace
}  // namespace qe
