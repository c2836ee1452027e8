/*
 * Checks the structured lexical query executor against a scorer that walks the plain corpus text.
 * A test builds sources from a small corpus, computes the term statistics over them and hands both
 * to the executor and, in the larger tests, to the naive search, so the two share their BM25
 * parameters and differ only in how they find and score rows. Scores are compared bit for bit.
 * Other tests pin the amount of work done, counted by the executor itself or by a clock that
 * counts its readings. The random inputs come from fixed seeds, so the order of the draws is part
 * of each pinned number.
 */
#include "fts/structured_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <sstream>

#include "fts/phrase_alignment.h"
#include "lexical_corpus_fixture.h"
#include "support/counting_clock.h"

namespace qe {
namespace {

using Corpus = std::vector<std::vector<test::CorpusRow>>;

// Splits one field on white space with no further analysis. A row without the field gives an empty
// list, so it adds nothing to either length or term frequency.
std::vector<std::string> words_of(const test::CorpusRow& row, uint16_t field) {
  std::vector<std::string> out;
  auto it = row.find(field);
  if (it == row.end()) return out;
  std::istringstream in(it->second);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Scores every selected row directly from the corpus text.
std::vector<LexicalHit> naive_structured_search(const Corpus& corpus, const test::CorpusSources& sources,
                                                const StructuredTermStatistics& stats, uint64_t k,
                                                const std::vector<const ::Roaring*>& selected,
                                                const LexicalQueryTerm* phrase) {
  std::vector<LexicalHit> hits;
  for (size_t p = 0; p < corpus.size(); ++p) {
    // A null entry selects every live row of the source. A given bitmap is used as it is, with no
    // second check for deleted rows, so callers must build it from live rows only.
    const ::Roaring& rows = selected[p] ? *selected[p] : sources.live_rows[p]->alive_rows;
    for (uint32_t row : rows) {
      const test::CorpusRow& r = corpus[p][row];
      uint64_t weighted_length = 0;
      for (const FieldWeight& fw : stats.field_weights) weighted_length += words_of(r, fw.field).size() * fw.weight;
      // Weights are in thousandths. The fields are summed first and the division truncates once at
      // the end: three words at weight 500 give 1500, so a length of 1.
      const uint32_t length = static_cast<uint32_t>(weighted_length / 1000);
      bool matched = false;
      double score = 0.0;
      for (size_t j = 0; j < stats.expansions.size(); ++j) {
        if (stats.document_frequencies[j] == 0) continue;
        // The occurrences of all fields are added up before dividing, as for the length. One
        // occurrence in each of two fields at weight 500 gives 1000 and a tf of 1, where dividing
        // per field would give 0 twice.
        uint64_t sum = 0;
        for (const FieldWeight& fw : stats.field_weights) {
          const auto words = words_of(r, fw.field);
          sum += std::count(words.begin(), words.end(), stats.term_texts[j]) * uint64_t{fw.weight};
        }
        const uint32_t tf = static_cast<uint32_t>(sum / 1000);
        // A tf that rounds down to 0 counts as no match, even though the word is in the row.
        if (tf == 0) continue;
        matched = true;
        // Floating-point addition depends on its order, and the tests compare scores for exact
        // equality. The terms must therefore be added in expansion order, each scaled by its own
        // weight.
        score = score + score_bm25_term(stats.term_parameters[j], tf, length) *
                            (static_cast<double>(stats.expansions[j].weight) / 1000.0);
      }
      if (!matched) continue;
      if (phrase != nullptr) {
        const auto words = words_of(r, phrase->field);
        // One list of ascending word positions per phrase term. A term that stands twice in the
        // phrase gets the same list twice.
        std::vector<std::vector<uint32_t>> lists(phrase->terms.size());
        for (size_t t = 0; t < phrase->terms.size(); ++t)
          for (uint32_t at = 0; at < words.size(); ++at)
            if (words[at] == phrase->terms[t]) lists[t].push_back(at);
        StopCountdown countdown;
        auto displacement = *align_phrase_positions(lists, countdown);
        // The row is dropped when the terms cannot be aligned at all or only with more
        // displacement than the slop allows. The phrase only filters: the score computed above
        // stays as it is.
        if (!displacement || *displacement > phrase->slop) continue;
      }
      hits.push_back(LexicalHit{static_cast<uint32_t>(p), row, score});
    }
  }
  // Every match is ranked before the cut to k, so nothing here depends on a running threshold as
  // pruning does.
  std::sort(hits.begin(), hits.end(), lexical_hit_ranks_before);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// What one query leaves behind: its result, and the bytes still held by the reservation once the
// executor has returned.
struct ExecutorRun {
  Result<StructuredSearchOutcome, StructuredQueryError> outcome;
  uint64_t reservation_after;
};

// Runs one query with unlimited memory budgets and no query control. The accountant and
// reservation live only in this function, so the byte count is read before they go. The verifier
// is prepared and passed on even when there is no phrase.
ExecutorRun run(const test::CorpusSources& sources, const StructuredTermStatistics& stats, uint64_t k,
        const std::vector<const ::Roaring*>& selected, const LexicalQueryTerm* phrase) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto verifier = prepare_phrase_verifier(sources.regions, phrase, accountant, nullptr);
  EXPECT_TRUE(verifier.ok());
  auto reservation = std::move(new_memory_reservation(accountant, MemoryComponent::Temporary)).value();
  auto outcome = execute_structured_lexical_query(sources.view(), stats, k, selected, nullptr, &*verifier, reservation);
  return ExecutorRun{std::move(outcome), reservation.bytes()};
}

// Random corpora, deletions, filters, weights and limits; hits must agree in source, row, order
// and exact score. Words are the smaller of two draws from eight, so the first four make up three
// quarters of the text (1 - 1/2 * 1/2).
TEST(StructuredExecutor, MatchesANaiveFieldWeightedScorer) {
  std::mt19937 rng(2929);
  const std::vector<std::string> vocabulary{"a", "b", "c", "d", "e", "f", "g", "h"};
  const uint32_t weights[] = {0, 500, 1000, 2500};
  const uint16_t expansion_weights[] = {1000, 500, 250, 31};
  const uint64_t limits[] = {1, 3, 10, 1000};
  int pruned_rounds = 0;
  for (int round = 0; round < 100; ++round) {
    Corpus corpus(1 + rng() % 3);
    std::vector<std::vector<uint32_t>> deleted(corpus.size());
    for (size_t s = 0; s < corpus.size(); ++s) {
      const uint32_t rows = 1 + rng() % 150;
      for (uint32_t r = 0; r < rows; ++r) {
        test::CorpusRow row;
        for (uint16_t f = 0; f < 3; ++f) {
          const uint32_t count = rng() % 7;
          std::string text;
          // Skewed draws make a few terms frequent, so that pruning kicks in.
          for (uint32_t t = 0; t < count; ++t) text += vocabulary[std::min(rng() % 8, rng() % 8)] + " ";
          if (!text.empty()) row[f] = text;
        }
        corpus[s].push_back(row);
        if (rng() % 5 == 0) deleted[s].push_back(r);
      }
    }
    const test::CorpusSources sources = test::build_sources(corpus, deleted);
    std::vector<::Roaring> filters(corpus.size());
    std::vector<const ::Roaring*> selected(corpus.size(), nullptr);
    for (size_t s = 0; s < corpus.size(); ++s) {
      // About half of the sources keep a null entry, so that filtered and unfiltered sources meet
      // in one query.
      if (rng() % 2 == 0) continue;
      // Drawing from the live rows keeps deleted ones out of the filter, which the naive search
      // relies on. The filter may end up empty, which selects no row, unlike a null entry.
      for (uint32_t r : sources.live_rows[s]->alive_rows)
        if (rng() % 3 != 0) filters[s].add(r);
      selected[s] = &filters[s];
    }

    LexicalQueryTerm phrase;
    const bool is_phrase = rng() % 4 == 0;
    std::vector<TermExpansion> expansions;
    std::vector<FieldWeight> fields;
    if (is_phrase) {
      phrase.form = LexicalQueryTerm::Form::Phrase;
      phrase.field = static_cast<uint16_t>(rng() % 3);
      phrase.slop = rng() % 3;
      // Only the four most frequent words are used, so that phrases do find matches. The same word
      // may be drawn more than once.
      for (size_t t = 0, n = 1 + rng() % 3; t < n; ++t) phrase.terms.push_back(vocabulary[rng() % 4]);
      for (const auto& t : phrase.terms) expansions.push_back({t, TermExpansion::kPhraseTerm, 0, 1000});
      // A phrase reads one field at full weight, so its tf is the plain number of occurrences.
      fields = {{phrase.field, 1000}};
    } else {
      for (size_t t = 0, n = 1 + rng() % 4; t < n; ++t)
        expansions.push_back({vocabulary[rng() % 8], TermExpansion::kTerm, 0, expansion_weights[rng() % 4]});
      for (uint16_t f = 0; f < 3; ++f)
        if (rng() % 3 != 0) fields.push_back({f, weights[rng() % 4]});
    }
    auto stats = compute_structured_term_statistics(sources.view(), expansions, fields, nullptr);
    if (!stats.ok()) continue;  // every row deleted
    const uint64_t k = limits[rng() % 4];
    const LexicalQueryTerm* query = is_phrase ? &phrase : nullptr;
    ExecutorRun got = run(sources, *stats, k, selected, query);
    ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().message();
    const auto expected = naive_structured_search(corpus, sources, *stats, k, selected, query);
    ASSERT_EQ(got.outcome->hits.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(got.outcome->hits[i].source, expected[i].source) << "round " << round << " hit " << i;
      ASSERT_EQ(got.outcome->hits[i].row, expected[i].row) << "round " << round << " hit " << i;
      ASSERT_EQ(got.outcome->hits[i].score, expected[i].score) << "round " << round << " hit " << i;
    }
    // Pruning skipped candidates that a full walk would have scored.
    const auto all = naive_structured_search(corpus, sources, *stats, ~uint64_t{0}, selected, nullptr);
    // This walk has no limit and leaves the phrase out, so it holds every selected row with a
    // matching term, including those whose positions fail the phrase.
    if (got.outcome->documents_scored < all.size()) ++pruned_rounds;
    uint64_t documents = 0;
    for (const auto& live : sources.live_rows) documents += live->alive_row_count;
    // The reservation is for one entry more than can be kept, at 16 bytes each. With k = 10 and 4
    // live rows that is (4 + 1) * 16 = 80 bytes. The live rows are counted over all sources,
    // whatever the filters select.
    EXPECT_EQ(got.reservation_after, (std::min(k, documents) + 1) * 16);
  }
  // Without this floor the test could pass with pruning hardly ever taking place.
  EXPECT_GT(pruned_rounds, 10);
}

// At weight 500, row 0 has 1 * 500 / 1000 = 0 and does not match, while row 1 has 2 * 500 / 1000 =
// 1. Row 0 must not count as scored either.
TEST(StructuredExecutor, HalfWeightNeedsTwoOccurrences) {
  const Corpus corpus{{{{0, "x"}}, {{0, "x x"}}, {{0, "y"}}}};
  const test::CorpusSources sources = test::build_sources(corpus);
  auto stats = compute_structured_term_statistics(sources.view(), {{"x", 0, 0, 1000}}, {{0, 500}}, nullptr);
  ASSERT_TRUE(stats.ok());
  ExecutorRun got = run(sources, *stats, 10, {nullptr}, nullptr);
  ASSERT_TRUE(got.outcome.ok());
  ASSERT_EQ(got.outcome->hits.size(), 1u);
  EXPECT_EQ(got.outcome->hits[0].row, 1u);
  EXPECT_EQ(got.outcome->documents_scored, 1u);
}

TEST(StructuredExecutor, EveryRowSetEntryIsRequiredAndDeletedRowsStayOut) {
  const Corpus corpus{{{{0, "x"}}, {{0, "x"}}}, {{{0, "x"}}}};
  const test::CorpusSources sources = test::build_sources(corpus, {{1}, {}});
  auto stats = compute_structured_term_statistics(sources.view(), {{"x", 0, 0, 1000}}, {{0, 1000}}, nullptr);
  ASSERT_TRUE(stats.ok());
  // One entry for two sources is an error, not a short form for "the rest unfiltered".
  ExecutorRun short_list = run(sources, *stats, 10, {nullptr}, nullptr);
  ASSERT_FALSE(short_list.outcome.ok());
  EXPECT_EQ(short_list.outcome.error().message(), "lexical filter supplied 1 segment bitmaps, expected 2");
  ExecutorRun full = run(sources, *stats, 10, {nullptr, nullptr}, nullptr);
  ASSERT_TRUE(full.outcome.ok());
  ASSERT_EQ(full.outcome->hits.size(), 2u);  // the deleted row 1 of source 0 never
  // Both rows hold the same text and score the same, so the lower source comes first.
  EXPECT_EQ(full.outcome->hits[0].source, 0u);
  EXPECT_EQ(full.outcome->hits[0].row, 0u);
  EXPECT_EQ(full.outcome->hits[1].source, 1u);
  ExecutorRun none = run(sources, *stats, 0, {nullptr, nullptr}, nullptr);
  ASSERT_TRUE(none.outcome.ok());
  EXPECT_TRUE(none.outcome->hits.empty());
  // A limit of 0 succeeds without reserving anything, not even the one extra entry that other
  // limits get.
  EXPECT_EQ(none.reservation_after, 0u);
}

// The stop checks come at fixed points of the work: the number a pruned
// query of many clauses runs (pivot searches, heap advances, block checks)
// is pinned, so a change in how a step is carried out cannot move them.
TEST(StructuredExecutor, StopChecksComeAtFixedPointsOfWork) {
  std::mt19937 rng(4242);
  Corpus corpus(2);
  for (auto& segment : corpus) {
    for (uint32_t r = 0; r < 1500; ++r) {
      std::string text;
      // The words run from w0 to w23 with low numbers favoured, but the query asks only for w0 to
      // w19, so some rows may hold no query term.
      for (uint32_t t = 0, n = 1 + rng() % 8; t < n; ++t)
        text += "w" + std::to_string(std::min(rng() % 24, rng() % 24)) + " ";
      segment.push_back({{0, text}});
    }
  }
  const test::CorpusSources sources = test::build_sources(corpus);
  std::vector<TermExpansion> expansions;
  for (int t = 0; t < 20; ++t) expansions.push_back({"w" + std::to_string(t), TermExpansion::kTerm, 0, 1000});
  auto stats = compute_structured_term_statistics(sources.view(), expansions, {{0, 1000}}, nullptr);
  ASSERT_TRUE(stats.ok());
  auto clock = std::make_shared<CountingClock>();
  auto deadline = *create_deadline_token(100, 0, clock);
  const QueryControl control{&deadline, nullptr};
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto reservation = std::move(new_memory_reservation(accountant, MemoryComponent::Temporary)).value();
  // Reset just before the query, so that readings taken while setting up the deadline are not
  // counted.
  clock->readings = 0;
  const std::vector<const ::Roaring*> selected(2, nullptr);
  auto outcome = execute_structured_lexical_query(sources.view(), *stats, 5, selected, &control, nullptr, reservation);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->documents_scored, 1633u);  // of 3000: pruning skipped rows
  EXPECT_EQ(clock->readings, 4794u);
}

// Queries of many clauses over skewed lists of several blocks each, as a
// prefix expands to: the hits match the naive scorer, and the work (rows
// scored, clause scorings, blocks decoded and skipped, stop checks) is
// pinned per case, so a faster pivot search, block check or clause order
// must take exactly the steps the executor always took.
TEST(StructuredExecutor, ManyClauseQueriesTakeTheirPinnedSteps) {
  struct Case {
    uint32_t seed, clauses, segments, rows, one_in;  // one word in `one_in` is a query term
    uint64_t k;
    std::vector<FieldWeight> fields;
    uint16_t expansion_weight;  // 0: a different weight per clause
    std::array<uint64_t, 5> work;  // rows scored, clause scorings, blocks decoded, blocks skipped, stop checks
  };
  const std::vector<Case> cases{
      {1, 32, 1, 4000, 3, 10, {{0, 1000}}, 31, {193, 491, 73, 0, 1754}},
      {2, 32, 2, 2000, 3, 10, {{0, 1000}}, 0, {191, 446, 98, 0, 1667}},
      {3, 12, 1, 5000, 12, 1, {{0, 1000}}, 1000, {36, 73, 25, 0, 617}},
      {4, 40, 3, 1000, 3, 25, {{0, 1000}}, 0, {242, 505, 128, 0, 1297}},
      {5, 24, 2, 2000, 3, 10, {{0, 1000}, {1, 1000}}, 31, {500, 1589, 176, 0, 3946}},
      {6, 24, 1, 3000, 3, 10, {{0, 500}, {1, 2500}}, 0, {139, 297, 113, 0, 1287}},
      {7, 70, 1, 2500, 3, 10, {{0, 1000}}, 0, {112, 241, 80, 0, 1080}},
      {8, 32, 1, 5000, 12, 10, {{0, 1000}}, 31, {132, 218, 43, 0, 1049}},
      {9, 32, 1, 3000, 30, 3, {{0, 1000}}, 0, {87, 91, 23, 0, 347}},
      // More clauses than the sorted positions take: the heap form.
      {10, 400, 2, 8000, 1, 10, {{0, 1000}}, 0, {333, 1377, 901, 1, 16819}},
  };
  for (const Case& c : cases) {
    // Each case has its own generator, so adding or reordering cases does not move the numbers of
    // the others.
    std::mt19937 rng(c.seed);
    Corpus corpus(c.segments);
    for (auto& segment : corpus) {
      for (uint32_t r = 0; r < c.rows; ++r) {
        test::CorpusRow row;
        for (uint16_t f = 0; f < 2; ++f) {
          std::string text;
          // The query terms come up as often as 1 / (i + 1)^2, the first
          // few far more often than the rest; the other words are filler.
          for (uint32_t t = 0, n = rng() % 7; t < n; ++t) {
            // The factor 0.999 keeps the divisor at 0.001 or more, so the quotient lies between 1
            // and 1000 and taking 1 off cannot wrap. For u = 0.5 it is about 1.998, giving term 0;
            // for u = 0.9 about 9.9, giving term 8.
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            const auto term = std::min<uint32_t>(c.clauses - 1, static_cast<uint32_t>(1.0 / (1.0 - u * 0.999)) - 1);
            // With one_in = 1 the remainder is always 0, so every word is a query term. The term
            // is drawn before this choice even when filler is taken; skipping that draw would
            // shift all later ones.
            text += rng() % c.one_in != 0 ? "z" + std::to_string(rng() % 50) + " " : "w" + std::to_string(term) + " ";
          }
          if (!text.empty()) row[f] = text;
        }
        segment.push_back(row);
      }
    }
    const test::CorpusSources sources = test::build_sources(corpus);
    std::vector<TermExpansion> expansions;
    // The weights, 20 to 2019 when they vary, are drawn from the generator that made the corpus,
    // so a change in its draws changes them too.
    for (uint32_t t = 0; t < c.clauses; ++t)
      expansions.push_back({"w" + std::to_string(t), TermExpansion::kPrefix, 0,
                            c.expansion_weight != 0 ? c.expansion_weight : static_cast<uint16_t>(20 + rng() % 2000)});
    auto stats = compute_structured_term_statistics(sources.view(), expansions, c.fields, nullptr);
    ASSERT_TRUE(stats.ok());
    auto clock = std::make_shared<CountingClock>();
    auto deadline = *create_deadline_token(100, 0, clock);
    const QueryControl control{&deadline, nullptr};
    auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
    auto reservation = std::move(new_memory_reservation(accountant, MemoryComponent::Temporary)).value();
    clock->readings = 0;
    const std::vector<const ::Roaring*> selected(c.segments, nullptr);
    auto outcome = execute_structured_lexical_query(sources.view(), *stats, c.k, selected, &control, nullptr, reservation);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    const auto expected = naive_structured_search(corpus, sources, *stats, c.k, selected, nullptr);
    ASSERT_EQ(outcome->hits, expected) << "seed " << c.seed;
    const std::array<uint64_t, 5> work{outcome->documents_scored, outcome->clause_scorings, outcome->blocks_decoded,
                                       outcome->blocks_skipped, clock->readings};
    // The message prints the measured counts in the order of the case table.
    EXPECT_EQ(work, c.work) << "seed " << c.seed << ": " << work[0] << ", " << work[1] << ", " << work[2] << ", "
                            << work[3] << ", " << work[4];
  }
}

// Tens of thousands of clauses on the same rows, as a long phrase or a
// broad prefix gives: every clause moves on at every row, and putting them
// back one shift at a time would take minutes.
TEST(StructuredExecutor, ManyClausesOnTheSameRowsMoveOnTogether) {
  constexpr uint32_t clauses = 40000, rows = 10;
  std::string text;
  std::vector<TermExpansion> expansions;
  for (uint32_t t = 0; t < clauses; ++t) {
    text += "w" + std::to_string(t) + " ";
    expansions.push_back({"w" + std::to_string(t), TermExpansion::kTerm, 0, 1000});
  }
  const Corpus corpus{std::vector<test::CorpusRow>(rows, test::CorpusRow{{0, text}})};
  const test::CorpusSources sources = test::build_sources(corpus);
  auto stats = compute_structured_term_statistics(sources.view(), expansions, {{0, 1000}}, nullptr);
  ASSERT_TRUE(stats.ok());
  // With a limit one above the row count the result never fills up, so all ten rows must be scored
  // and kept.
  ExecutorRun got = run(sources, *stats, rows + 1, {nullptr}, nullptr);
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().message();
  ASSERT_EQ(got.outcome->hits.size(), rows);
  for (uint32_t r = 0; r < rows; ++r) {
    EXPECT_EQ(got.outcome->hits[r].row, r);  // equal scores rank by row
    EXPECT_EQ(got.outcome->hits[r].score, got.outcome->hits[0].score);
  }
  EXPECT_EQ(got.outcome->documents_scored, rows);
  // Every clause is scored on every row: 10 * 40000 = 400000.
  EXPECT_EQ(got.outcome->clause_scorings, uint64_t{rows} * clauses);
}

// Adding one to the bit pattern is not enough for these inputs: from -0.0 or a negative number it
// would step down, and from positive infinity it would give a NaN. Both zeros must go to the
// smallest positive double, and positive infinity must stay.
TEST(StructuredExecutor, NextUpRoundsAwayFromTheValue) {
  EXPECT_EQ(structured_next_up(0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(structured_next_up(-0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_GT(structured_next_up(1.0), 1.0);
  EXPECT_EQ(structured_next_up(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::max());
  EXPECT_EQ(structured_next_up(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace qe
