// Structured lexical queries over a store (sealed and active rows, deletes)
// and qe_warm_lexical: record checks, the interruption options, and the
// vocabulary it leaves built for the next query.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "query/lexical_term_query.h"
#include "query/structured_lexical_query.h"
#include "read_store_fixture.h"
#include "store/lexical_index_cache.h"
#include "support/stepping_clock.h"

namespace qe::test {
namespace {

// Exercises structured lexical queries and vocabulary warming against a real store. Tests write
// rows, usually seal some and leave later ones active, so one query has to merge both kinds. The
// C++ query entry point is called directly with an undeadlined context, while warming goes through
// the C function and its request record. Results are mapped back from document ids to the small
// numbers the rows were written with, which lets expectations name rows. Warming keeps its result
// in the store's lexical cache, which the last test inspects under the cache mutex.
class StructuredLexical : public ReadStoreFixture {
 protected:
  static WriteDocument text_doc(uint64_t low, std::string text) {
    WriteDocument d = doc(low, static_cast<int64_t>(low));
    d.record.text = std::vector<uint8_t>(text.begin(), text.end());
    return d;
  }
  // Returns hits in the order the query ranked them, so callers that only care about membership
  // sort first. A failed query is recorded as a non-fatal failure and yields an empty list.
  std::vector<uint64_t> ids(const LexicalQueryTerm& q, uint64_t k = 10) {
    auto ran = run_structured_lexical_query(*store_, q, k, make_undeadlined_context(create_cancel_state()), nullptr);
    EXPECT_TRUE(ran.ok()) << ran.error().message();
    std::vector<uint64_t> out;
    if (ran.ok())
      for (const auto& e : ran->entries) out.push_back(low_of(e.doc_id));
    return out;
  }
  // Inverts the id by trying each low half from 1 to 63 with a zero high half. Any other id gives
  // 0, so test rows must be numbered below 64 to be told apart.
  static uint64_t low_of(const DocId& id) {
    for (uint64_t low = 1; low < 64; ++low)
      if (doc_id_from_halves(0, low) == id) return low;
    return 0;
  }
  // The default size of 24 is the smallest the call accepts, as the 23-byte case below shows. Zero
  // for the token or the deadline means that option is absent.
  qe_status warm(uint32_t abi_size = 24, uint64_t cancel_token = 0, uint64_t deadline_ns = 0) {
    qe_warm_lexical_request r{};
    r.abi_size = abi_size;
    r.cancel_token = cancel_token;
    r.deadline_ns = deadline_ns;
    return qe_warm_lexical(handle_, &r);
  }
};

LexicalQueryTerm phrase(std::vector<std::string> terms, uint32_t slop) {
  LexicalQueryTerm q;
  q.form = LexicalQueryTerm::Form::Phrase;
  q.terms = std::move(terms);
  q.slop = slop;
  return q;
}

TEST_F(StructuredLexical, PhrasesAndPrefixesOverSealedAndActiveRows) {
  write({text_doc(1, "new york city"), text_doc(2, "york new"), text_doc(3, "new jersey and york")});
  seal();
  write({text_doc(4, "the new york times"), text_doc(5, "newark"), text_doc(6, "new york")});
  // Row 6 holds the exact phrase, so it would appear in the results below if the delete were
  // ignored.
  remove({6});
  // Slop 0 needs the words adjacent and in order: rows 1 and 4 qualify, row 2 has them reversed
  // and row 3 has two words between them.
  EXPECT_EQ(ids(phrase({"new", "york"}, 0)).size(), 2u);
  std::vector<uint64_t> exact = ids(phrase({"new", "york"}, 0));
  std::sort(exact.begin(), exact.end());
  EXPECT_EQ(exact, (std::vector<uint64_t>{1, 4}));
  // Slop 3 admits exactly one more live row. Only the count is checked here, not which row joined.
  EXPECT_EQ(ids(phrase({"new", "york"}, 3)).size(), 3u);

  LexicalQueryTerm prefix;
  prefix.form = LexicalQueryTerm::Form::Prefix;
  prefix.text = "new";
  std::vector<uint64_t> found = ids(prefix);
  std::sort(found.begin(), found.end());
  // A prefix matches the whole word as well as longer ones, so row 5 is found through newark.
  // Deleted row 6 stays out.
  EXPECT_EQ(found, (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  LexicalQueryTerm fuzzy;
  fuzzy.form = LexicalQueryTerm::Form::Fuzzy;
  fuzzy.text = "jarsey";
  // An excessive distance is refused with an error, not clamped to the maximum of 2.
  fuzzy.max_distance = 3;
  auto refused = run_structured_lexical_query(*store_, fuzzy, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "fuzzy distance 3 exceeds maximum 2");
  // One substitution turns jarsey into jersey, which only row 3 contains.
  fuzzy.max_distance = 1;
  EXPECT_EQ(ids(fuzzy), (std::vector<uint64_t>{3}));
}

TEST_F(StructuredLexical, AFieldListOutOfNormalFormScoresAsItsNormalForm) {
  write({text_doc(1, "apple pie"), text_doc(2, "apple tart with cream and sugar")});
  seal();
  write({text_doc(3, "apple")});
  auto scores = [&](std::vector<FieldWeight> weights) {
    LexicalQueryTerm q;
    q.form = LexicalQueryTerm::Form::Terms;
    q.terms = {"appl"};
    q.field_weights = std::move(weights);
    auto ran = run_structured_lexical_query(*store_, q, 10, make_undeadlined_context(create_cancel_state()), nullptr);
    EXPECT_TRUE(ran.ok()) << ran.error().message();
    std::map<uint64_t, double> out;
    if (ran.ok())
      for (const auto& e : ran->entries) out[low_of(e.doc_id)] = e.score;
    return out;
  };
  const std::map<uint64_t, double> normal = scores({{0, 2000}});
  // A failed query gives an empty map, so this size check keeps the comparison below from passing
  // on two empty results.
  ASSERT_EQ(normal.size(), 3u);
  // The repeated field keeps its first weight and its row length is counted once.
  EXPECT_EQ(scores({{0, 2000}, {0, 1000}}), normal);
}

TEST_F(StructuredLexical, EveryHitCarriesTheWindowAroundItsMatchedTerms) {
  write({text_doc(1, "old town of new york city"), text_doc(2, "newark airport")});
  LexicalQueryTerm prefix;
  prefix.form = LexicalQueryTerm::Form::Prefix;
  prefix.text = "new";
  auto ran = run_structured_lexical_query(*store_, prefix, 10, make_undeadlined_context(create_cancel_state()),
                                          nullptr, 8);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  ASSERT_EQ(ran->snippets.size(), 2u);
  std::map<uint64_t, std::string> windows;
  // Snippet i belongs to entry i. With a window of 8, row 1 is cut from new, not from the start of
  // its text, and row 2 runs past newark to fill the length.
  for (size_t i = 0; i < ran->entries.size(); ++i) windows[low_of(ran->entries[i].doc_id)] = ran->snippets[i].text;
  EXPECT_EQ(windows, (std::map<uint64_t, std::string>{{1, "new york"}, {2, "newark a"}}));
  EXPECT_GT(ran->context.lexical_words[1], 0u);  // the matched terms were counted

  auto refused = run_structured_lexical_query(*store_, prefix, 10, make_undeadlined_context(create_cancel_state()),
                                              nullptr, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "snippet window length must be positive");
  prefix.text = "zzz";  // no hits: nothing to cut, so no refusal
  EXPECT_TRUE(run_structured_lexical_query(*store_, prefix, 10, make_undeadlined_context(create_cancel_state()),
                                           nullptr, 0)
                  .ok());
}

TEST_F(StructuredLexical, TheOutcomeCarriesItsContextAndTheExpansionsItRanked) {
  write({text_doc(1, "new york"), text_doc(2, "newark airport")});
  seal();
  write({text_doc(3, "york minster")});
  // The clock is replaced before any query runs, so the elapsed time can be asserted in whole
  // seconds without real waiting.
  store_->clock = std::make_shared<SteppingClock>();
  LexicalQueryTerm query;
  query.form = LexicalQueryTerm::Form::TermsWithTrailingPrefix;
  query.terms = {"york"};
  query.text = "new";
  query.field_weights = {{0, 1000}};
  // The term driver over the same view gives the outcome words to expect.
  const LexicalTermQuery terms{{"york"}, {{0, 1000}}};
  auto reference = run_lexical_term_query(*store_, terms, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(reference.ok()) << reference.error().message();
  const OutcomeWords& seen = reference->context.outcome;

  auto ran = run_structured_lexical_query(*store_, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  const QueryContext& c = ran->context;
  EXPECT_EQ(c.embedding, (OptionalFingerprint{false, 0}));
  EXPECT_EQ(c.tokenizer, (OptionalFingerprint{true, store_->tokenizer->fingerprint()}));
  // The third word is the requested k and the fourth the number of hits. Rows 1 and 3 contain
  // york, rows 1 and 2 a word starting with new, which makes three distinct rows.
  EXPECT_EQ(c.outcome, (OutcomeWords{seen[0], seen[1], 10, 3}));
  EXPECT_EQ(ran->generation, seen[0]);
  EXPECT_GE(c.elapsed.seconds, 1u);  // read before the pin and at the end
  EXPECT_EQ(c.elapsed.nanoseconds, 0u);
  EXPECT_EQ((std::array<uint64_t, 2>{c.lexical_words[4], c.lexical_words[5]}), (std::array<uint64_t, 2>{1, 0}));
  EXPECT_GT(c.lexical_words[0], 0u);  // rows scored
  EXPECT_EQ(c.plan_fourth, kAbsentByte);
  // The comparison is order-sensitive: the typed term comes first at the full field weight of
  // 1000, then the prefix expansions at half of it, 500 each.
  const std::vector<TermExpansion> expected = {
      {"york", TermExpansion::kTerm, 0, 1000},
      {"new", TermExpansion::kPrefix, 0, 500},
      {"newark", TermExpansion::kPrefix, 0, 500},
  };
  EXPECT_EQ(ran->expansions, expected);

  // Terms that expand to nothing: no entries, the context all the same.
  LexicalQueryTerm nothing;
  nothing.form = LexicalQueryTerm::Form::Prefix;
  nothing.text = "zzz";
  nothing.field_weights = {{0, 1000}};
  // A different k, 7 instead of 10, shows that the outcome reports this query's own limit even
  // with no hits.
  auto empty = run_structured_lexical_query(*store_, nothing, 7, make_undeadlined_context(create_cancel_state()), nullptr);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->expansions.empty());
  EXPECT_EQ(empty->context.outcome, (OutcomeWords{seen[0], seen[1], 7, 0}));
  EXPECT_EQ(empty->context.tokenizer, c.tokenizer);
  EXPECT_GE(empty->context.elapsed.seconds, 1u);
}

TEST_F(StructuredLexical, WarmingChecksItsRecordAndBuildsTheVocabulary) {
  EXPECT_EQ(warm(), QE_OK);  // an empty store
  write({text_doc(1, "alpha beta")});
  EXPECT_EQ(warm(23), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "abi_size is smaller than the ABI v1 prefix");
  // Both options are non-zero, and the conflict is reported as an invalid argument, not as a
  // timeout.
  EXPECT_EQ(warm(24, 7, 1000), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "search accepts either a cancel token or a deadline, not both");
  EXPECT_EQ(qe_warm_lexical(handle_, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(warm(), QE_OK);
  // Warming again over an unchanged store must also succeed.
  EXPECT_EQ(warm(), QE_OK);
  {
    // The cache is read under its mutex, and the enclosing block releases it before the next warm
    // call. A failing assertion returns early, and the guard's destructor still unlocks.
    PoisonGuard guard(store_->lexical_cache_mutex);
    // The store holds the cache through an untyped pointer. The cast is unchecked, so this type
    // must stay the one the cache was stored as.
    const auto* slot = static_cast<const LexicalIndexCacheSlot*>(store_->lexical_cache.get());
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->cache->vocabulary_slot, nullptr);
    ASSERT_NE(slot->cache->vocabulary_slot->vocabulary, nullptr);
    // The single row has two distinct words, alpha and beta.
    EXPECT_EQ(slot->cache->vocabulary_slot->vocabulary->term_count(), 2u);
  }
  // A deadline of 1 has already passed, and the call times out even though the vocabulary is
  // already built.
  EXPECT_EQ(warm(24, 0, 1), QE_ERR_TIMEOUT);
  EXPECT_EQ(error(), "scan deadline expired (partial=false)");
}

}  // namespace
}  // namespace qe::test
