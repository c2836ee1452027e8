/*
 * Checks how the field weights of a lexical query are put in normal form, how the bytes of a
 * structured query are estimated, and how BM25 statistics are summed over a corpus view. Weight
 * lists end up sorted by field with one entry per field, and that list is the scope in which terms
 * are counted. The statistics tests build small in-memory corpora whose document, token and match
 * counts can be added up by hand. Scores are compared with exact equality, so even a reordered
 * floating-point expression can fail here.
 */
#include "fts/structured_query.h"

#include <gtest/gtest.h>

#include "fts/structured_term_statistics.h"
#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

TEST(FieldWeights, NormalFormKeepsTheFirstEntryOfEachField) {
  const std::pair<std::vector<FieldWeight>, std::vector<FieldWeight>> cases[] = {
      {{{3, 500}, {1, 1000}, {3, 2000}}, {{1, 1000}, {3, 500}}},
      {{}, {}},
      {{{7, 0}}, {{7, 0}}},
      {{{2, 1}, {2, 2}, {1, 3}, {2, 4}, {0, 5}}, {{0, 5}, {1, 3}, {2, 1}}},
  };
  // The binding copies each pair, because the sort works in place and the table is const.
  for (auto [in, expected] : cases) {
    sort_dedup_field_weights(in);
    EXPECT_EQ(in, expected);
  }
  const uint16_t twice_zero[] = {0, 0};
  // The default weight is 1000, and a field named twice collapses to one entry just as in an
  // explicit list.
  EXPECT_EQ(make_default_field_weights(twice_zero), (std::vector<FieldWeight>{{0, 1000}}));
  const uint16_t fields[] = {4, 2};
  // Terms keep the caller's order, "b" before "a", while the fields come back sorted.
  const LexicalTextQuery text = make_lexical_text_query({"b", "a"}, fields);
  EXPECT_EQ(text.terms, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(text.field_weights, (std::vector<FieldWeight>{{2, 1000}, {4, 1000}}));
}

TEST(FieldWeights, FieldScopeOfEachForm) {
  LexicalQueryTerm terms;
  terms.form = LexicalQueryTerm::Form::Terms;
  // A field with weight 0 stays in the scope, so zero is not a way to leave a field out.
  terms.field_weights = {{1, 500}, {4, 0}};
  EXPECT_EQ(*structured_query_field_weights(terms, nullptr), terms.field_weights);
  terms.form = LexicalQueryTerm::Form::TermsWithTrailingPrefix;
  terms.field_weights = {{3, 500}, {1, 1000}, {3, 2000}};  // handed in out of normal form
  EXPECT_EQ(*structured_query_field_weights(terms, nullptr), (std::vector<FieldWeight>{{1, 1000}, {3, 500}}));
  LexicalQueryTerm phrase;
  phrase.form = LexicalQueryTerm::Form::Phrase;
  // A phrase takes its scope from its single field at the default weight of 1000 and ignores the
  // weight list.
  phrase.field = 9;
  phrase.field_weights = {{1, 500}};  // not the phrase's scope
  EXPECT_EQ(*structured_query_field_weights(phrase, nullptr), (std::vector<FieldWeight>{{9, 1000}}));
}

TEST(StructuredQueryEstimate, CountsTextsByTheirExactLength) {
  std::vector<TermExpansion> one;
  one.reserve(1);
  one.push_back(TermExpansion{"abc", TermExpansion::kTerm, 0, 1000});
  // The outer dereference opens the result and the inner one the optional estimate.
  EXPECT_EQ(**estimate_structured_query_bytes(one, 1, nullptr), 114u);
  std::vector<TermExpansion> none;
  EXPECT_EQ(**estimate_structured_query_bytes(none, 0, nullptr), 0u);
  // A count of 2^62 yields a successful result holding an empty optional, so callers must test for
  // that separately from an error.
  EXPECT_FALSE(estimate_structured_query_bytes(none, uint64_t{1} << 62, nullptr)->has_value());

  // The cancel flag is raised before the call, so even one short expansion has to reach a check
  // and return the interrupt as an error.
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  deadline.cancel_state->cancel();
  const QueryControl control{&deadline, nullptr};
  auto stopped = estimate_structured_query_bytes(one, 1, &control);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), InterruptReason::Cancelled);
}

TEST(StructuredTermStatistics, IdfWorkedValuesAreBitExact) {
  // The values follow ln(1 + (n - df + 0.5) / (df + 0.5)). For n = 10 and df = 3 that is ln(1 +
  // 7.5 / 3.5), about 1.145. A df above n counts as n, so 12 of 10 gives the same value as 10 of
  // 10, and a df of 0 still gives a finite value.
  const std::tuple<uint64_t, uint32_t, double> cases[] = {
      {10, 3, 1.1451323043030026},   {10, 10, 0.04652001563489291}, {1, 1, 0.28768207245178085},
      {10, 12, 0.04652001563489291}, {100, 0, 5.308267697401205},
  };
  for (const auto& [n, df, idf] : cases) EXPECT_EQ(bm25_idf(n, df), idf) << n << " " << df;
}

TEST(StructuredTermStatistics, SumsTheViewAndSharesOneAverageLength) {
  // 10 documents of 25 tokens over two segments; "abc" in 3 of them (twice
  // in field 2 of one row, which counts once), "a" only in a deleted row.
  const test::CorpusSources sources = test::build_sources(
      {{{{2, "abc abc x"}}, {{5, "abc y"}}, {{5, "z z"}}, {{5, "q"}}},
       {{{5, "abc"}}, {{5, "p p p"}}, {{5, "p p p"}}, {{5, "p p p"}}, {{5, "p p p"}}, {{5, "r r r r"}}, {{5, "a b"}}}},
      {{}, {6}});
  std::vector<TermExpansion> expansions{{"abc", 0, 0, 1000}, {"a", 0, 0, 500}};
  // The first segment has 4 rows with 3 + 2 + 2 + 1 = 8 tokens. The second has 6 live rows with 1
  // + 4 * 3 + 4 = 17, as its deleted row 6 adds neither a document nor tokens.
  auto stats = compute_structured_term_statistics(sources.view(), expansions, {{2, 0}, {5, 1000}}, nullptr);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->document_count, 10u);
  EXPECT_EQ(stats->length_total, 25u);
  EXPECT_EQ(stats->document_frequencies, (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(stats->term_parameters[0].idf, 1.1451323043030026);
  // The average length is 25 / 10 and is set even for "a", which no live document contains.
  EXPECT_EQ(stats->term_parameters[1].avgdl, 2.5);
  EXPECT_EQ(stats->term_texts, (std::vector<std::string>{"abc", "a"}));
  EXPECT_EQ(stats->expansions, expansions);
  // Without field 2 (weight 0 still counts) "abc" is in 2 documents.
  EXPECT_EQ(compute_structured_term_statistics(sources.view(), expansions, {{5, 1000}}, nullptr)
                ->document_frequencies[0],
            2u);
}

TEST(StructuredTermStatistics, EmptyCorporaAreRefused) {
  const std::vector<TermExpansion> expansions{{"a", 0, 0, 1000}};
  // The only row is deleted, which leaves no documents and no tokens; the missing documents are
  // what gets reported.
  const test::CorpusSources none = test::build_sources({{{{0, "a"}}}}, {{0}});
  EXPECT_EQ(compute_structured_term_statistics(none.view(), expansions, {}, nullptr).error().message(),
            "corpus statistics unavailable: corpus statistics require at least one document");
  // Two live rows without text pass the document check but leave no tokens, so an average length
  // of 0 is refused.
  const test::CorpusSources empty_rows = test::build_sources({{{}, {}}});
  EXPECT_EQ(compute_structured_term_statistics(empty_rows.view(), expansions, {}, nullptr).error().message(),
            "corpus statistics unavailable: corpus statistics require at least one analyzed token");
}

}  // namespace
}  // namespace qe
