// qe_query for text-only requests: ranking over sealed and active rows with
// deletions, the hit records and result words, the cache reuse of the
// lexical view, and the request checks.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "fts/bm25.h"

#include "query/lexical_term_query.h"
#include "read_store_fixture.h"
#include "store/lexical_index_cache.h"

namespace qe::test {
namespace {

// Two ways in are used below: run() goes through the C call and its records, while the tests of
// the cache, filters and faults call run_lexical_term_query on the store to see what the C result
// does not show.
class QueryExports : public ReadStoreFixture {
 protected:
  // (doc id low half, score) of each hit, best first.
  std::vector<std::pair<uint64_t, double>> run(const std::string& text, uint64_t k) {
    qe_query_request r = text_request(text, k);
    alignas(8) qe_query_result result{};
    result.abi_size = sizeof result;
    EXPECT_EQ(qe_query(handle_, &r, &result), QE_OK) << error();
    // The pairs are copied out because the hit records belong to the result, which is freed before
    // returning.
    std::vector<std::pair<uint64_t, double>> out;
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      EXPECT_EQ(hits[i].has_doc_id, 1u);
      EXPECT_EQ(hits[i].lexical_ranked, 1u);
      EXPECT_EQ(hits[i].vector_ranked, 0u);
      EXPECT_EQ(hits[i].rank_score, hits[i].lexical_score);
      out.emplace_back(hits[i].doc_id_low, hits[i].rank_score);
    }
    uint32_t kind = 0;
    // The word at byte 32 tells the kind of query; 1 stands for text only.
    std::memcpy(&kind, reinterpret_cast<const uint8_t*>(&result) + 32, 4);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
    return out;
  }
};

TEST_F(QueryExports, RanksSealedAndActiveRowsWithoutDeletedOnes) {
  write({text_doc(1, "apple pie"), text_doc(2, "apple apple tart"), text_doc(3, "banana bread")});
  seal();
  write({text_doc(4, "apple"), text_doc(5, "cherry"), text_doc(6, "apple crumble with apple and apple")});
  // Row 2 is deleted after it was sealed, so its text is still in the sealed region and must be
  // left out of both the hits and the statistics. Counting it would make the average length 15 / 6
  // = 2.5 and not 12 / 5 = 2.4.
  remove({2});
  auto hits = run("apple", 10);
  ASSERT_EQ(hits.size(), 3u);
  // avgdl 2.4 over the five alive rows: one apple in a one-word text beats
  // three in a six-position text, which beats one in two words.
  EXPECT_EQ(hits[0].first, 4u);
  EXPECT_EQ(hits[1].first, 6u);
  EXPECT_EQ(hits[2].first, 1u);
  // The idf takes 5 live rows of which 3 hold the term. The length part is 1.2 x (0.25 + 0.75 /
  // 2.4) = 0.675, so the score is 2.2 / 1.675, about 1.31 times the idf. Row 6 gets about 1.19
  // times the idf and row 1 about 1.07.
  EXPECT_DOUBLE_EQ(hits[0].second, 2.2 * bm25_idf(5, 3) / (1.2 * (0.25 + 0.75 / 2.4) + 1));
  EXPECT_GT(hits[0].second, hits[1].second);
  EXPECT_GT(hits[1].second, hits[2].second);
  EXPECT_EQ(run("apple", 1).size(), 1u);
  // A term that no row holds is a successful query with no hits, not an error.
  EXPECT_TRUE(run("durian", 10).empty());
  auto both = run("banana cherry", 10);
  // One matching term is enough: neither row contains both words.
  EXPECT_EQ(both.size(), 2u);
}

// The view has one source per region. A write replaces the active one and must leave the sealed
// one alone, so a query after a write does not pay again for sealed rows.
TEST_F(QueryExports, TheViewIsReusedUntilAWriteAndSealedEntriesOutliveIt) {
  write({text_doc(1, "red fox"), text_doc(2, "red hen")});
  seal();
  write({text_doc(3, "red ant")});
  const LexicalTermQuery query{{"red"}, {{0, 1000}}};
  // The last argument is the filter; null means that none applies. The cancel state is new for
  // each query and is not triggered here.
  auto first = run_lexical_term_query(*store_, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->entries.size(), 3u);
  // In these words, index 5 is set when the query built its view and index 4 when it found one to
  // reuse.
  EXPECT_EQ(first->context.lexical_words[5], 1u);  // built for this query
  auto second = run_lexical_term_query(*store_, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->context.lexical_words[4], 1u);  // the same pinned pair: reused

  // The store keeps the slot behind a pointer without its type. The static cast is not checked at
  // run time, so it relies on this being the type stored there.
  auto slot = std::static_pointer_cast<LexicalIndexCacheSlot>(store_->lexical_cache);
  ASSERT_TRUE(slot && slot->cache);
  // Holding a reference keeps the old view alive after it is replaced. Otherwise a new object
  // could land at the same address and the pointer comparisons below would mean nothing.
  const auto before = slot->cache;
  ASSERT_EQ(before->sources.size(), 2u);
  // This write touches just the active region, which is source 1; source 0 is the sealed one.
  write({text_doc(4, "blue red")});
  auto third = run_lexical_term_query(*store_, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->entries.size(), 4u);
  EXPECT_EQ(third->context.lexical_words[5], 1u);
  const auto after = std::static_pointer_cast<LexicalIndexCacheSlot>(store_->lexical_cache)->cache;
  ASSERT_NE(after, before);
  EXPECT_EQ(after->sources[0], before->sources[0]);                  // the sealed region is shared
  EXPECT_EQ(after->segment_entries[0], before->segment_entries[0]);  // and its entry reused
  EXPECT_NE(after->sources[1], before->sources[1]);                  // the active region is new
}

TEST_F(QueryExports, AFilterNarrowsTheRowsOnEitherExecutor) {
  std::vector<WriteDocument> docs;
  for (uint64_t i = 1; i <= 100; ++i) docs.push_back(text_doc(i, i % 2 == 0 ? "common even" : "common"));
  write(std::move(docs));
  seal();
  write({text_doc(101, "common even"), text_doc(102, "common")});
  // Leaves 101 live rows out of 102, the number that the choice of executor below is worked out
  // from.
  remove({4});
  const LexicalTermQuery query{{"common"}, {{0, 1000}}};
  // The limit of 1000 is above the number of rows, so a row missing from the answer was filtered
  // out or deleted, not cut off.
  auto run_with = [&](const FilterExpr& filter) {
    auto ran = run_lexical_term_query(*store_, query, 1000, make_undeadlined_context(create_cancel_state()), &filter);
    EXPECT_TRUE(ran.ok()) << ran.error().message();
    std::vector<uint64_t> lows;
    // Entries carry full document ids, so each is matched against the candidates 1 to 102 to
    // recover its low half. An id outside them would add nothing, and the size comparison below
    // would then fail.
    for (const LexicalResultEntry& e : ran->entries)
      for (uint64_t low = 1; low <= 102; ++low)
        if (e.doc_id == doc_id_from_halves(0, low)) lows.push_back(low);
    // Entries come in rank order; sorting lets the tests compare them as sets.
    std::sort(lows.begin(), lows.end());
    EXPECT_EQ(lows.size(), ran->entries.size());
    return lows;
  };
  // One row of 101: 64 x 1 <= 101 runs the accumulated executor.
  EXPECT_EQ(run_with(FilterExpr::eq(kRequired, TypedValue(uint64_t{7}))), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(run_with(FilterExpr::eq(kRequired, TypedValue(uint64_t{4}))).empty());  // deleted
  // Rows 2..6 and 101..102: the pruned executor.
  auto some = run_with(FilterExpr::any_of({FilterExpr::range(kRequired, FilterBound{TypedValue(uint64_t{2}), true},
                                                             FilterBound{TypedValue(uint64_t{6}), true}),
                                           FilterExpr::range(kRequired, FilterBound{TypedValue(uint64_t{101}), true},
                                                             std::nullopt)}));
  // Both bounds of 2 to 6 are inclusive and row 4 is deleted, which leaves six rows. 64 x 6 = 384
  // is more than 101, so this is past the limit for the accumulated executor.
  EXPECT_EQ(some, (std::vector<uint64_t>{2, 3, 5, 6, 101, 102}));
}

TEST_F(QueryExports, AStoppedQueryLeavesNothingHalfBuilt) {
  write({text_doc(1, "stop here"), text_doc(2, "stop there")});
  const LexicalTermQuery query{{"stop"}, {{0, 1000}}};
  CancelStateRef cancelled = create_cancel_state();
  // Cancelled before the query starts, so the stop does not depend on timing.
  cancelled->cancel();
  auto stopped = run_lexical_term_query(*store_, query, 10, make_undeadlined_context(cancelled), nullptr);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "scan was cancelled (partial=false)");
  // The active segment must hold no contribution at all. A partial one left here would be taken as
  // complete by the next query, which is why the retry below has to find both rows.
  EXPECT_EQ(store_->active_slot()->segment->lexical_contribution(), nullptr);
  auto again = run_lexical_term_query(*store_, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries.size(), 2u);
}

// Contrast with cancellation: a stop leaves the slot empty and open to a retry, while an exception
// during the build marks it for good as far as the next query is concerned.
TEST_F(QueryExports, AFaultWhileTheActiveRegionIsBuiltPoisonsItsSlot) {
  write({text_doc(1, "fault line")});
  const ActiveSegment& active = *store_->active_slot()->segment;
  using Made = Result<std::shared_ptr<const ActiveLexicalContribution>, LexicalSourceError>;
  // The callback does nothing but throw, so it needs its return type spelled out. The exception
  // must reach the caller unchanged.
  EXPECT_THROW((void)active.fill_lexical_contribution([]() -> Made { throw std::runtime_error("fault"); }),
               std::runtime_error);
  const LexicalTermQuery query{{"fault"}, {{0, 1000}}};
  auto ran = run_lexical_term_query(*store_, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  // The later query turns the poisoned slot into an error result; it neither throws nor tries to
  // build again.
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "store lifecycle synchronization poisoned: active lexical query cache");
}

TEST_F(QueryExports, RequestChecks) {
  write({text_doc(1, "word")});
  struct Case {
    void (*edit)(qe_query_request&);
    uint32_t status;
    const char* message;
  };
  // Length decides whether a text leg exists: a length of 0 with a valid pointer counts as no leg,
  // while a null pointer with a length is an error. A dimension of 3 is refused even without a
  // vector, because it differs from the vector length of 0.
  const Case cases[] = {
      {[](qe_query_request& r) { r.k = 0; }, QE_ERR_INVALID_ARGUMENT, "query k must be nonzero"},
      {[](qe_query_request& r) { r.k = QE_MAX_K + 1; }, QE_ERR_INVALID_ARGUMENT, "query k exceeds QE_MAX_K"},
      {[](qe_query_request& r) { r.lexical_flags = 2; r.k = 0; }, QE_ERR_INVALID_ARGUMENT,
       "query lexical_flags contains unknown bits"},
      {[](qe_query_request& r) { r.text_len = 0; }, QE_ERR_INVALID_ARGUMENT,
       "query needs a vector leg, a lexical leg, or both"},
      {[](qe_query_request& r) { r.has_alpha = 1; }, QE_ERR_INVALID_ARGUMENT,
       "fusion parameters require both a vector and a lexical leg"},
      {[](qe_query_request& r) { r.has_alpha = 2; }, QE_ERR_INVALID_ARGUMENT, "has_alpha must be zero or one"},
      {[](qe_query_request& r) { r.dimension = 3; }, QE_ERR_DIMENSION_MISMATCH,
       "query vector length does not match its declared dimension"},
      {[](qe_query_request& r) { r.cancel_token = 5; r.deadline_ns = 5; }, QE_ERR_INVALID_ARGUMENT,
       "search accepts either a cancel token or a deadline, not both"},
      {[](qe_query_request& r) { r.text = nullptr; }, QE_ERR_INVALID_ARGUMENT, "nonempty input buffer pointer is null"},
  };
  const std::string text = "word";
  for (const Case& c : cases) {
    // Text outlives the loop, so the pointer in each request stays valid while the case edits the
    // rest.
    qe_query_request r = text_request(text, 5);
    c.edit(r);
    alignas(8) qe_query_result result{};
    result.abi_size = sizeof result;
    EXPECT_EQ(qe_query(handle_, &r, &result), c.status) << c.message;
    EXPECT_EQ(error(), c.message);
    EXPECT_EQ(result.hits, nullptr);
  }
  // A trailing term longer than 2 bytes becomes a prefix: "wor" finds "word".
  const std::string prefix = "wor";
  qe_query_request p = text_request(prefix, 5);
  p.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
  alignas(8) qe_query_result found{};
  found.abi_size = sizeof found;
  ASSERT_EQ(qe_query(handle_, &p, &found), QE_OK) << error();
  EXPECT_EQ(found.hit_count, 1u);
  EXPECT_EQ(qe_query_result_free(&found), QE_OK);
  const std::string two = "wo";  // a term of 2 bytes stays a term: no hit
  qe_query_request t = text_request(two, 5);
  t.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
  // The output record is passed again as the free left it, without setting abi_size anew, so a
  // freed result has to remain usable as an output.
  EXPECT_EQ(qe_query(handle_, &t, &found), QE_OK);
  EXPECT_EQ(found.hit_count, 0u);
  EXPECT_EQ(qe_query_result_free(&found), QE_OK);

  // The byte 0xFF cannot occur in UTF-8, so the text must be refused and not analysed as if it
  // were a term.
  const std::string bad = "\xff";
  qe_query_request r = text_request(bad, 5);
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  EXPECT_EQ(qe_query(handle_, &r, &result), QE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace qe::test
