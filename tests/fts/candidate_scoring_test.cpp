/*
 * Scores a given list of rows and requires the same BM25 values, bit for bit, that ranking the
 * corpus produces. The first two tests share one flow: build a two-source corpus, run a ranked
 * executor, index its hits by source and row, then score a scrambled row list and compare entry by
 * entry. Both sides take their statistics from the same prepared object, so a difference points at
 * the scoring and not at the inputs. The last two tests use tiny regions with literal statistics,
 * small enough to work out by hand.
 */
#include "fts/candidate_scoring.h"

#include <gtest/gtest.h>

#include <map>

#include "fts/bm25_executors.h"
#include "fts/structured_executor.h"
#include "fts/structured_term_statistics.h"
#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

using test::CorpusRow;

// Rows of words from a small vocabulary, in two fields, deterministic.
std::vector<CorpusRow> generated_rows(uint32_t count, uint32_t seed) {
  // The picks below use `% 8`, which has to stay equal to the number of words here.
  static const char* const words[] = {"apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu"};
  std::vector<CorpusRow> rows;
  uint32_t x = seed;
  // Unsigned wraparound is intended. The shift keeps the high 16 bits, because the low bits of
  // such a generator repeat after very short periods.
  auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16; };
  for (uint32_t r = 0; r < count; ++r) {
    CorpusRow row;
    for (uint16_t field = 0; field < 2; ++field) {
      std::string text;
      // Gives 1 to 6 words, so no field is empty. Words may repeat, which yields term frequencies
      // above 1.
      const uint32_t n = 1 + next() % 6;
      for (uint32_t i = 0; i < n; ++i) text += std::string(i ? " " : "") + words[next() % 8];
      row[field] = text;
    }
    rows.push_back(row);
  }
  return rows;
}

// Source 0 has 300 rows with 3 and 40 deleted; source 1 has 150 rows and no deletions. Tests pick
// a source by whether they need deleted rows.
test::CorpusSources corpus() {
  return test::build_sources({generated_rows(300, 7), generated_rows(150, 11)}, {{3, 40}, {}});
}

// Every row of `source`, scrambled, with repeats and a row no term holds.
std::vector<uint32_t> probe_rows(uint32_t row_count) {
  // Multiplying by 37 visits every row once only because 37 shares no factor with 300 or 150. For
  // 300 rows the list starts 263, 226, 189. A row count divisible by 37 would leave rows out.
  std::vector<uint32_t> rows;
  for (uint32_t r = row_count; r-- > 0;) rows.push_back((r * 37) % row_count);
  rows.push_back(5);
  rows.push_back(5);
  return rows;
}

// The ranked path's score of every row it returns.
std::map<std::pair<uint32_t, uint32_t>, double> ranked_scores(const std::vector<LexicalHit>& hits) {
  // Row numbers restart in each source, so the source has to be part of the key.
  std::map<std::pair<uint32_t, uint32_t>, double> out;
  for (const LexicalHit& h : hits) out[{h.source, h.row}] = h.score;
  return out;
}

// Scores are expected in the order of `rows`, one per entry, repeats included. A row missing from
// `ranked` must come back as exactly zero and unmatched, so the ranked run must not have been cut
// short.
void expect_scores_match(const CandidateScoringResult& got, const std::vector<uint32_t>& rows, uint32_t source,
                         const std::map<std::pair<uint32_t, uint32_t>, double>& ranked) {
  // Stops before the loop could index past the end of a shorter result. It leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(got.scores.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = ranked.find({source, rows[i]});
    if (it == ranked.end()) {
      EXPECT_EQ(got.scores[i], (CandidateScore{0, 0.0})) << "source " << source << " row " << rows[i];
    } else {
      EXPECT_EQ(got.scores[i].matched, 1u) << "row " << rows[i];
      EXPECT_EQ(got.scores[i].score, it->second) << "row " << rows[i];  // bit-identical
    }
  }
}

TEST(CandidateScoring, TermScoresEqualTheRankedBm25OfTheSameRows) {
  const auto sources = corpus();
  // Weights are in thousandths: one field alone, a second field at half weight, and two fields at
  // full weight.
  const std::vector<std::vector<FieldWeight>> weightings = {{{0, 1000}}, {{0, 1000}, {1, 500}}, {{0, 1000}, {1, 1000}}};
  for (const auto& weights : weightings) {
    const LexicalTermQuery query{{"apple", "plum", "zebra", "kiwi", "apple"}, weights};
    auto prepared = prepare_lexical_statistics(sources.view(), query, nullptr);
    ASSERT_TRUE(prepared.ok());
    const std::vector<const ::Roaring*> all(sources.regions.size(), nullptr);
    // The limit of 100000 is far above the 450 rows of the corpus, so a row is absent only because
    // it did not match or is deleted.
    auto ranked = execute_bm25_topk_pruned_pooled(sources.view(), *prepared, 100000, kStrategyMaxScore, all, nullptr);
    ASSERT_TRUE(ranked.ok());
    const auto expected = ranked_scores(ranked->hits);
    const CandidateScoringStatistics statistics = candidate_scoring_statistics(*prepared);
    // Declared inside the loop, so it starts at zero for each weighting but adds up over both
    // sources: 4 clauses x 2 sources gives the 8 expected below.
    CandidateScoringCounters counters;
    for (uint32_t s = 0; s < sources.regions.size(); ++s) {
      const auto rows = probe_rows(sources.regions[s]->row_count);
      auto got = score_candidate_rows_terms(statistics, s, *sources.regions[s], rows, counters, nullptr);
      ASSERT_TRUE(got.ok());
      // Deleted rows are not ranked, but exact scoring scores any row given.
      std::vector<uint32_t> alive_rows;
      CandidateScoringResult alive_only;
      for (size_t i = 0; i < rows.size(); ++i) {
        // Rows and scores are filtered together so that their indexes stay paired. Without this, a
        // deleted row holding a query term would be compared with zero.
        if (!sources.live_rows[s]->alive_rows.contains(rows[i])) continue;
        alive_rows.push_back(rows[i]);
        alive_only.scores.push_back(got->scores[i]);
      }
      expect_scores_match(alive_only, alive_rows, s, expected);
    }
    // "zebra" has no document: its clause is never opened; the four others are, once per source.
    EXPECT_EQ(counters.clauses_opened, 8u);
    EXPECT_EQ(counters.clauses_without_parameters, 0u);
  }
}

TEST(CandidateScoring, StructuredScoresEqualTheStructuredExecutor) {
  const auto sources = corpus();
  // The three terms carry different weights (1000, 500, 250), so a weight applied to the wrong
  // term changes the sums.
  std::vector<TermExpansion> expansions = {{"apple", 0, 0, 1000}, {"plum", 3, 1, 500}, {"fig", 3, 2, 250}};
  auto statistics = compute_structured_term_statistics(sources.view(), expansions, {{0, 1000}, {1, 300}}, nullptr);
  ASSERT_TRUE(statistics.ok());
  auto reservation = new_memory_reservation(MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget),
                                            MemoryComponent::Temporary);
  ASSERT_TRUE(reservation.ok());
  const std::vector<const ::Roaring*> all(sources.regions.size(), nullptr);
  auto ranked =
      execute_structured_lexical_query(sources.view(), *statistics, 100000, all, nullptr, nullptr, *reservation);
  ASSERT_TRUE(ranked.ok());
  const auto expected = ranked_scores(ranked->hits);
  CandidateScoringCounters counters;
  // With nothing deleted, the whole probe list can be compared without the filtering done in the
  // test above.
  const uint32_t s = 1;  // no deleted rows
  const auto rows = probe_rows(sources.regions[s]->row_count);
  auto got = score_candidate_rows_structured(candidate_scoring_statistics(*statistics), s, *sources.regions[s], rows,
                                             counters, nullptr, expansions);
  ASSERT_TRUE(got.ok());
  expect_scores_match(*got, rows, s, expected);

  // Past the expansion list a term contributes nothing.
  auto without_weights = score_candidate_rows_structured(candidate_scoring_statistics(*statistics), s,
                                                         *sources.regions[s], rows, counters, nullptr, {});
  ASSERT_TRUE(without_weights.ok());
  // Only the score is checked here; whether such a row still counts as matched is left open.
  for (const CandidateScore& score : without_weights->scores) EXPECT_EQ(score.score, 0.0);
}

TEST(CandidateScoring, EdgeCases) {
  // Rows hold 2, 1, 1 and 1 words. That is where the 4 documents and 5 tokens in the statistics
  // below come from.
  const auto region = test::share_region({{{0, "apple pear"}}, {{0, "plum"}}, {{0, "apple"}}, {{0, "kiwi"}}});
  const std::vector<std::string> terms = {"apple", "pear"};
  const std::vector<uint32_t> frequencies = {2, 0};  // "pear" counts as absent: no clause
  const std::vector<FieldWeight> weights = {{0, 1000}};
  const CandidateScoringStatistics statistics{frequencies, terms, weights, 4, 5, kBm25K1, kBm25B, std::nullopt};

  CandidateScoringCounters counters;
  auto empty = score_candidate_rows_terms(statistics, 0, *region, {}, counters, nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->scores.empty());
  // The counts are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(empty->rows_matched + empty->clause_matches + empty->blocks_decoded + empty->blocks_skipped, 0u);

  // Row 1 is valid and row 4 is the first one past the end, so a single bad row refuses the whole
  // call. The source number 3 is there to show up in the message.
  const std::vector<uint32_t> outside = {1, 4};
  auto refused = score_candidate_rows_terms(statistics, 3, *region, outside, counters, nullptr);
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().error);
  EXPECT_EQ(refused.error().error->message(), "live lexical row 4 is outside segment 3 row count 4");

  // Clears what the earlier calls may have counted, since the counters are compared as a whole at
  // the end.
  counters = {};
  const std::vector<uint32_t> rows = {2, 1, 2, 2};
  auto got = score_candidate_rows_terms(statistics, 0, *region, rows, counters, nullptr);
  ASSERT_TRUE(got.ok());
  // Without precomputed parameters: idf from N = 4 and df = 2, avgdl = 5 / 4.
  const Bm25TermParams params{kBm25K1, kBm25B, std::log(1.0 + (4 - 2 + 0.5) / (2 + 0.5)), 5.0 / 4.0};
  const double apple = score_bm25_term(params, 1, 1);
  EXPECT_EQ(got->scores, (std::vector<CandidateScore>{{1, apple}, {0, 0.0}, {1, apple}, {1, apple}}));
  // Row 2 is asked for three times and gets its score three times, but counts as one matched row.
  EXPECT_EQ(got->rows_matched, 1u);
  EXPECT_EQ(got->clause_matches, 1u);
  EXPECT_EQ(counters, (CandidateScoringCounters{1, 1, 2, 2}));
}

TEST(CandidateScoring, HalfWeightFieldWithSingleOccurrenceDoesNotHoldTheRow) {
  const auto region = test::share_region({{{1, "apple"}}, {{1, "apple apple"}}});
  const std::vector<std::string> terms = {"apple"};
  const std::vector<uint32_t> frequencies = {2};
  const std::vector<FieldWeight> weights = {{1, 500}};
  const CandidateScoringStatistics statistics{frequencies, terms, weights, 2, 3, kBm25K1, kBm25B, std::nullopt};
  CandidateScoringCounters counters;
  const std::vector<uint32_t> rows = {0, 1};
  auto got = score_candidate_rows_terms(statistics, 0, *region, rows, counters, nullptr);
  ASSERT_TRUE(got.ok());
  // One occurrence at 500 / 1000 is only half an occurrence, which counts as none, so the row is
  // unmatched and not merely scored low.
  EXPECT_EQ(got->scores[0], (CandidateScore{0, 0.0}));
  EXPECT_EQ(got->scores[1].matched, 1u);  // tf 2 x 500 / 1000 = 1
}

}  // namespace
}  // namespace qe
