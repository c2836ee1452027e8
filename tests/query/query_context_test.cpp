/*
 * Checks three conversions between a scan and a query's answer: scan errors into query errors,
 * rescoring errors into scan errors, and driver summaries into a QueryContext. The first two tests
 * walk tables of inputs and compare kinds or exact message texts, so a reworded message fails
 * here. The last test builds contexts from three sorts of summary and checks both the groups that
 * are filled and those that must stay absent or zero. The inputs are plain values; no store or
 * pool is started.
 */
#include <gtest/gtest.h>

#include "fts/tokenizer_config.h"
#include "query/query_context.h"
#include "scan/query_error.h"
#include "scan/rescore_scan_error.h"

namespace qe {
namespace {

// A passed deadline, a cancellation and a closing store each map to a query error kind of their
// own and carry the partial flag into the message. The last two rows show scan failures landing in
// the general Scan kind with their details kept, such as row 4.
TEST(ScanInterruptionClassification, InterruptionsBecomeQueryInterruptions) {
  using QK = QueryError::Kind;
  struct Case {
    ScanError scan;
    QK kind;
    const char* message;
  };
  const Case cases[] = {
      {ScanError::deadline_expired(true), QK::DeadlineExpired, "query deadline expired (partial=true)"},
      {ScanError::cancelled(false), QK::Cancelled, "query was cancelled (partial=false)"},
      {ScanError::store_closing(true), QK::StoreClose, "store close cancelled query (partial=true)"},
      {ScanError::non_finite_score(4), QK::Scan, "scan score is non-finite at row 4"},
      {ScanError::window_overflow(), QK::Scan, "scan candidate-window arithmetic overflowed"},
  };
  for (const Case& c : cases) {
    const QueryError e = classify_scan_interruption(c.scan);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(RescoreToScanError, EveryRescoreErrorHasItsScanForm) {
  struct Case {
    RescoreError rescore;
    const char* message;
  };
  // The dimension message has room for two numbers, so richer errors are folded into it.
  // query_dimension(8, 9) prints its second number as the length and its first as the dimension,
  // while retained_row_outside(2, 40, 30) drops the 2 and prints 40 against 30.
  const Case cases[] = {
      {RescoreError(RescoreError::DimensionZero{}), "scan dimension must not be zero"},
      {RescoreError::query_dimension(8, 9), "scan row data length 9 is not divisible by dimension 8"},
      {RescoreError::data_length_error(8, 13), "scan row data length 13 is not divisible by dimension 8"},
      {RescoreError::coarse_count(5, 6), "scan row data length 6 is not divisible by dimension 5"},
      {RescoreError::retained_count(7, 3), "scan row data length 3 is not divisible by dimension 7"},
      {RescoreError::retained_row_outside(2, 40, 30), "scan row data length 40 is not divisible by dimension 30"},
      {RescoreError(RescoreError::TopKZero{}), "scan candidate-window arithmetic overflowed"},
      {RescoreError(RescoreError::OversampleZero{}), "scan candidate-window arithmetic overflowed"},
      {RescoreError::pool_too_small(5, 3), "scan candidate-window arithmetic overflowed"},
      {RescoreError(RescoreError::ByteOverflow{}), "scan candidate-window arithmetic overflowed"},
      {RescoreError::coarse_non_finite(11), "scan score is non-finite at row 11"},
      {RescoreError::exact_non_finite(12), "scan score is non-finite at row 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert_rescore_error_to_scan_error(c.rescore).message(), c.message);
  // These two are wrapped instead of translated: the kind is Rescore and the original text follows
  // a fixed prefix, so the limit values stay readable.
  for (const RescoreError& kept : {RescoreError(RescoreError::CandidateLimitZero{}), RescoreError::candidate_limit(9, 4)}) {
    const ScanError e = convert_rescore_error_to_scan_error(kept);
    EXPECT_EQ(e.kind(), ScanError::Kind::Rescore);
    EXPECT_EQ(e.message(), "scan rescore error: " + kept.message());
  }
}

TEST(QueryContexts, EachConstructorFillsItsGroups) {
  VectorQuerySummary v;
  v.epoch_present = true;
  v.embedding_fingerprint = 77;
  v.tokenizer_fingerprint = 88;
  v.entries.resize(2);
  v.worker_ids = {5, 6};
  v.scanned_elements = 1;
  v.scanned_bytes = 2;
  v.worker_count = 2;
  v.elapsed = {3, 4};
  v.generation = 9;
  v.sequence = 10;
  v.k = 11;
  v.candidates = 12;
  v.graph_words = {1, 2, 3, 4, 5, 6, 7};
  v.partial_rescore = 1;
  v.all_exact = 0;
  const QueryContext vc = build_vector_query_context(v);
  EXPECT_EQ(vc.embedding, (OptionalFingerprint{true, 77}));
  // The summary above has a tokenizer fingerprint of 88, but a vector query context must still
  // report no tokenizer.
  EXPECT_FALSE(vc.tokenizer.present);
  EXPECT_FALSE(vc.fusion.has_value());
  EXPECT_FALSE(vc.rescore_summary.has_value());
  EXPECT_EQ(vc.vector_plan.entries.size(), 2u);
  EXPECT_EQ(vc.vector_plan.graph_words[6], 7u);
  EXPECT_EQ(vc.lexical_words, (std::array<uint64_t, 6>{}));
  EXPECT_EQ(vc.elapsed, (QueryDuration{3, 4}));
  EXPECT_FALSE(vc.second_duration.present());
  // Generation, sequence, k and candidates go into the outcome in this order; the four different
  // values would expose a swap.
  EXPECT_EQ(vc.outcome, (OutcomeWords{9, 10, 11, 12}));
  EXPECT_EQ(vc.plan_flags, (std::array<uint8_t, 3>{1, 0, 0}));
  EXPECT_EQ(vc.plan_fourth, kAbsentByte);
  EXPECT_EQ(vc.hybrid_option, kAbsentByte);
  EXPECT_EQ(vc.qos, (ThreadQos{5, 0}));  // Linux threads read as unspecified

  LexicalDriverSummary l;
  l.statistics = {1, 2, 3, 4};
  l.cache_words = {1, 0};
  l.outcome = {5, 6, 7, 8};
  l.elapsed = {0, 500};
  const QueryContext lc = build_lexical_query_context(l);
  EXPECT_FALSE(lc.embedding.present);
  EXPECT_EQ(lc.tokenizer, (OptionalFingerprint{true, compute_tokenizer_fingerprint(builtin_tokenizer_config(0))}));
  // The four statistics words come first and the two cache words follow, giving 1, 2, 3, 4, 1, 0.
  // The vector context above keeps all six at zero.
  EXPECT_EQ(lc.lexical_words, (std::array<uint64_t, 6>{1, 2, 3, 4, 1, 0}));
  EXPECT_TRUE(lc.vector_plan.entries.empty());
  EXPECT_EQ(lc.outcome, (OutcomeWords{5, 6, 7, 8}));
  EXPECT_EQ(lc.plan_flags, (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(lc.plan_fourth, kAbsentByte);

  HybridContextValues h;
  h.embedding = {true, 3};
  h.fusion = FusionSummary{0.25, 3, 0, 1, 2};
  h.rescore_summary = RescoreSummaryWords{1, 2, 3, 4, 5};
  h.hybrid_words = {42};
  h.hybrid_option = 1;
  h.plan_flags = {1, 1, 0};
  h.plan_fourth = 0;
  const QueryContext hc = build_pooled_lexical_context(h);
  EXPECT_EQ(hc.fusion->rounds, 3u);
  EXPECT_EQ(hc.fusion->reserved, 0);
  EXPECT_EQ(*hc.rescore_summary, (RescoreSummaryWords{1, 2, 3, 4, 5}));
  // Nothing above assigns a tokenizer, yet the built context must report one.
  EXPECT_TRUE(hc.tokenizer.present);
  EXPECT_EQ(hc.hybrid_words, std::vector<uint64_t>{42});
  EXPECT_EQ(hc.plan_fourth, 0);
  EXPECT_FALSE(hc.second_duration.present());
}

}  // namespace
}  // namespace qe
