/*
 * Runs a vector plan several times over one sealed graph segment and checks what the passes share
 * through a single prepared context. A helper takes the segment's cached graph, borrows a scratch,
 * loads the entry context and executes the plan; the tests then compare rows and counters with the
 * state left in the prepared context. That state grows from pass to pass, so the order of the
 * passes matters to the expected sizes. The remaining tests cover how graph search errors become
 * query error kinds, and that rescoring through remembered scores refuses the same requests as
 * plain exact rescoring.
 */
#include "query/graph_plan_execution.h"

#include <gtest/gtest.h>

#include <limits>

#include "graph/graph_search_support.h"

namespace qe {
namespace {

using namespace graph_search_testing;
using graph_testing::ScratchDirectory;

// Checks a scratch out of the segment's cache and runs one pass.
Result<RescoredGraphResult, QueryError> run_pass(SealedSegment& segment, const GraphSearchOptions& options,
                                                 PreparedVectorContext& prepared, const SegmentId& id) {
  const auto& cache = graph_search_cache_of(segment);
  auto cached = get_or_build_graph_search_cache(*cache, segment, nullptr).value();
  // The options must carry an explicit ef, because it is dereferenced here without a check.
  auto checkout = acquire_graph_scratch(cache, cached.region, *options.explicit_ef, unlimited_accountant(), nullptr);
  EXPECT_TRUE(checkout.ok());
  // The checkout stays a local until the plan has run, so the scratch and entry seeds taken from
  // it are used only while it is held.
  GraphScratch* scratch = checked_out_scratch(checkout.value()).value();
  auto context = load_cached_graph_entry(cached.region, rescore_rows(segment), checkout.value().entry_seeds(), *scratch);
  EXPECT_TRUE(context.ok());
  GraphSearchInterruption interruption;
  return execute_prepared_vector_plan(context.value(), options, interruption, prepared, segment, id);
}

TEST(GraphPlanExecution, PassesShareThePreparedQueryAndExactScores) {
  ScratchDirectory dir;
  const uint32_t n = 600, d = 16;
  // One vector more than the segment stores is generated: the first 600 become rows and the last
  // is the query, which so comes from the same clusters without being written as a row.
  const std::vector<float> all = graph_testing::clustered_vectors(n + 1, d, 12, 11);
  const std::vector<float> rows(all.begin(), all.begin() + size_t{n} * d);
  auto segment = refinement_testing::built_graph_segment(dir, 1, rows, d, 16, 12);
  ASSERT_NE(segment, nullptr);
  const std::vector<float> query(all.begin() + size_t{n} * d, all.end());
  SegmentId id;
  id.bytes[0] = 9;
  auto prepared = new_prepared_vector_context(query, std::nullopt, unlimited_accountant()).value();

  auto first = run_pass(*segment, options_for(query, 10, 40), prepared, id);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Must be read between the two passes, since the second one adds to the same list and both
  // rescoring counts below are derived from this size.
  const size_t memo_after_first = prepared.exact_scores.size();
  EXPECT_EQ(prepared.prepared_graph_queries.size(), 1u);
  ASSERT_EQ(first.value().rows.size(), 10u);
  EXPECT_TRUE(std::is_sorted(prepared.exact_scores.begin(), prepared.exact_scores.end(), exact_score_before));

  auto second = run_pass(*segment, options_for(query, 10, 80), prepared, id);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(prepared.prepared_graph_queries.size(), 1u);
  ASSERT_EQ(second.value().rows.size(), 10u);
  // The same graph search without the context gives the same rows.
  auto plain = search_segment(*segment, options_for(query, 10, 80));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(second.value().rows, std::get<RescoredGraphResult>(*plain).rows);
  // Every pool row of the first pass was recorded; the second pass scored
  // only rows the first had not (its pool holds at most 80).
  EXPECT_EQ(memo_after_first, 40u);
  // Strict bounds on both sides: the wider pass has to score something new, yet find at least one
  // row already recorded. With 40 recorded, the final size must lie between 41 and 119.
  EXPECT_GT(prepared.exact_scores.size(), memo_after_first);
  EXPECT_LT(prepared.exact_scores.size(), memo_after_first + 80);
  // A pass counts as rescored the rows it scored exactly, not the rows it
  // returns nor the memo's, and as scored dimensions those rows' and the
  // code-space candidates'.
  const struct {
    const RescoredGraphResult& pass;
    // The first pass starts with no recorded scores, so its count is the whole list, 40; the
    // second is charged only for the growth.
    uint64_t rescored;
  } passes[] = {{first.value(), memo_after_first}, {second.value(), prepared.exact_scores.size() - memo_after_first}};
  for (const auto& p : passes) {
    SCOPED_TRACE(p.rescored);
    EXPECT_EQ(p.pass.counters.rescored_candidates, p.rescored);
    // With 16 dimensions, the 40 rows rescored by the first pass add 640 to its total.
    EXPECT_EQ(p.pass.counters.dimensions_scored, (p.pass.counters.scored_candidates + p.rescored) * d);
  }

  // Another padded dimension or seed adds an entry; a foreign query is refused.
  GraphSearchOptions reseeded = options_for(query, 10, 40);
  reseeded.quantization_seed = 99;
  ASSERT_TRUE(run_pass(*segment, reseeded, prepared, id).ok());
  EXPECT_EQ(prepared.prepared_graph_queries.size(), 2u);
  // The copy has equal values but its own storage, so the refusal shows that the prepared context
  // is bound to the query's memory and not to its contents.
  const std::vector<float> copy = query;
  auto foreign = run_pass(*segment, options_for(copy, 10, 40), prepared, id);
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().message().find("prepared vector context belongs to another query or epoch"),
            std::string::npos);
}

TEST(GraphPlanExecution, ErrorMapping) {
  EXPECT_EQ(graph_search_error_to_query_error(GraphSearchError::deadline_expired(true)).kind(),
            QueryError::Kind::DeadlineExpired);
  const QueryError expired = graph_search_error_to_query_error(GraphSearchError::deadline_expired(true));
  ASSERT_TRUE(expired.is<QueryError::DeadlineExpired>());
  // The partial flag given to the deadline error has to survive the conversion, not just the kind.
  EXPECT_TRUE(expired.as<QueryError::DeadlineExpired>()->partial);
  EXPECT_EQ(graph_search_error_to_query_error(GraphSearchError::store_closing(false)).kind(), QueryError::Kind::StoreClose);
  EXPECT_EQ(graph_search_error_to_query_error(GraphSearchError::message_text("x")).kind(), QueryError::Kind::Store);
  EXPECT_EQ(graph_search_error_to_query_error(GraphSearchError::from_scan(ScanError::window_overflow())).kind(),
            QueryError::Kind::Scan);
  // Built from text like the message error above, yet mapped to Graph instead of Store: the
  // factory used decides the kind, not the text.
  EXPECT_EQ(graph_search_error_to_query_error(GraphSearchError::geometry("y")).kind(), QueryError::Kind::Graph);
}

TEST(GraphPlanExecution, MemoizedRescoringRefusesWhatExactRescoringRefuses) {
  ScratchDirectory dir;
  const uint32_t n = 64, d = 16;
  const std::vector<float> rows = graph_testing::clustered_vectors(n, d, 4, 3);
  auto segment = refinement_testing::built_graph_segment(dir, 1, rows, d);
  ASSERT_NE(segment, nullptr);
  const std::vector<float> query(rows.begin(), rows.begin() + d);
  // Only the dimension count and the stored rows are filled in; that is enough because each
  // request below is refused.
  GraphSearchContext context;
  context.region.geometry.logical_dims = d;
  context.rescore_values = rescore_rows(*segment);
  const std::vector<uint32_t> three_rows = {1, 2, 3};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint64_t k;
    std::vector<float> coarse;
    std::vector<uint32_t> retained;
  };
  const Case cases[] = {
      {0, {-1.0f, -2.0f, -3.0f}, three_rows},  // k = 0
      {5, {-1.0f, -2.0f, -3.0f}, three_rows},  // a pool smaller than k
      {2, {-1.0f, nan, -3.0f}, three_rows},    // a non-finite coarse score
      {2, {-1.0f, -2.0f}, three_rows},         // a score missing
  };
  for (const Case& c : cases) {
    RescoreRequest request;
    request.all_candidates = true;
    request.squared_l2 = true;
    request.coarse_scores = c.coarse;
    request.retained_rows = std::span<const uint32_t>(c.retained);
    auto exact = rescore_candidates_exact(query, context.rescore_values, d, request, c.k);
    ASSERT_FALSE(exact.ok()) << c.k;
    // A new prepared context per case keeps scores from one case out of the next, and lets the
    // emptiness check below speak for this request alone.
    auto prepared = new_prepared_vector_context(query, std::nullopt, unlimited_accountant()).value();
    auto memoized = rescore_through_exact_scores(context, options_for(query, c.k, std::nullopt), request, prepared,
                                                 *segment, SegmentId{});
    ASSERT_FALSE(memoized.ok()) << exact.error().message();
    // A substring match, so the memoized path may wrap the message as long as the exact path's
    // text appears in it.
    EXPECT_NE(memoized.error().message().find(exact.error().message()), std::string::npos)
        << memoized.error().message();
    // A refused request must leave no scores behind, or a later pass sharing the context could
    // pick them up.
    EXPECT_TRUE(prepared.exact_scores.empty());
  }
}

}  // namespace
}  // namespace qe
