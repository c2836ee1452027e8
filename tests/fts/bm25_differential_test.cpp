// The decisive check of BM25 ranking: on random corpora (several segments
// with deleted rows, filters, repeated query terms, fields of different
// weights) every executor and strategy returns exactly the hits and score
// bits of a brute-force BM25 over the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "fts/bm25_executors.h"
#include "fts/lexical_map.h"
#include "fts/lexical_region.h"
#include "fts/live_document_frequency.h"

namespace qe {
namespace {

// Per row: field -> terms in position order.
using Row = std::map<uint16_t, std::vector<std::string>>;

// One segment in two forms: `rows` and `alive` are the plain data the brute force reads, `region`
// and `live` are what the executors read. Both forms must describe the same rows, with a row's
// index in `rows` as its id in the region, or the comparison means nothing.
struct Segment {
  std::vector<Row> rows;
  ::Roaring alive;
  std::shared_ptr<const LexicalRegion> region;
  std::shared_ptr<const SegmentLiveRows> live;
};

// Uses EXPECT and not ASSERT because the function returns a value, and a fatal assertion can only
// stand in a function returning void.
std::shared_ptr<const LexicalRegion> build_region(const std::vector<Row>& rows) {
  LexicalMap map;
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  for (uint32_t r = 0; r < rows.size(); ++r) {
    for (const auto& [field, terms] : rows[r]) {
      std::vector<Token> tokens;
      for (uint32_t p = 0; p < terms.size(); ++p) {
        Token t;
        t.term = terms[p];
        t.position = p;
        tokens.push_back(t);
      }
      EXPECT_TRUE(add_field_tokens_to_lexical_map(map, r, field, tokens, LexicalInsertMode::Append).ok());
    }
    // Closes the row after its field tokens have gone in. A row without any field is added too, so
    // the returned id stays equal to the index in `rows`.
    EXPECT_EQ(*add_row_to_lexical_map(map, tokenizer, {}), r);
  }
  auto region = build_lexical_region(map);
  EXPECT_TRUE(region.ok());
  return std::make_shared<const LexicalRegion>(std::move(region).value());
}

std::string term_name(uint32_t i) { return "t" + std::to_string(i); }

// Draws terms from a geometric distribution, so "t0" is the commonest and long posting lists meet
// rare ones; larger draws are capped at "t40". The draws come from the shared generator, so adding
// or reordering one changes the rows and segments drawn after it.
Segment random_segment(std::mt19937_64& rng, uint32_t rows, double dead_share) {
  Segment s;
  std::geometric_distribution<uint32_t> vocab(0.12);
  std::uniform_int_distribution<uint32_t> length(0, 12);
  std::bernoulli_distribution dead(dead_share), in_field(0.6);
  for (uint32_t r = 0; r < rows; ++r) {
    Row row;
    for (uint16_t f = 0; f < 3; ++f) {
      if (!in_field(rng)) continue;
      std::vector<std::string> terms;
      const uint32_t n = length(rng);
      for (uint32_t i = 0; i < n; ++i) terms.push_back(term_name(std::min<uint32_t>(vocab(rng), 40)));
      // A length of 0 leaves the field out of the row, the same as a field that was not drawn.
      if (!terms.empty()) row[f] = std::move(terms);
    }
    s.rows.push_back(std::move(row));
    if (!dead(rng)) s.alive.add(r);
  }
  s.region = build_region(s.rows);
  StopCountdown countdown;
  auto live = summarize_segment_live_rows(*s.region, s.alive, 0, countdown);
  EXPECT_TRUE(live.ok());
  auto summary = std::make_shared<SegmentLiveRows>(std::move(live).value());
  // The cache is attached while the summary is still mutable, because `Segment` holds it as const
  // from then on.
  if (needs_live_df_cache(*summary, s.region->row_count))
    summary->df_cache = std::move(LiveDocumentFrequencyCache::create(nullptr)).value();
  s.live = summary;
  return s;
}

uint32_t tf_of(const Row& row, uint16_t field, const std::string& term) {
  auto it = row.find(field);
  if (it == row.end()) return 0;
  return static_cast<uint32_t>(std::count(it->second.begin(), it->second.end(), term));
}

// Turns a sum of count x weight into whole units, rounding down: 1999 gives 1. From
// 4,294,967,296,000 on the quotient would be 2^32 or more, so it is clamped to the 32-bit maximum.
uint32_t units(uint64_t sum) { return sum >= 4'294'967'296'000ull ? UINT32_MAX : static_cast<uint32_t>(sum / 1000); }

// BM25 straight from the definition, over the alive selected rows.
std::vector<LexicalHit> brute_force(const std::vector<Segment>& segments, const LexicalTermQuery& q, uint64_t k,
                                    const std::vector<const ::Roaring*>& selected) {
  // Document count and token total cover all alive rows and all their fields. Neither the filter
  // nor the query's weights narrow them, so a filter changes which rows are hits but not their
  // scores.
  uint64_t n = 0, total = 0;
  for (const Segment& s : segments) {
    n += s.alive.cardinality();
    for (uint32_t r : s.alive)
      for (const auto& [f, terms] : s.rows[r]) total += terms.size();
  }
  // One entry for each query term in order, so a repeated term has an entry of its own with the
  // same count.
  std::vector<uint32_t> df(q.terms.size(), 0);
  for (size_t t = 0; t < q.terms.size(); ++t)
    for (const Segment& s : segments)
      for (uint32_t r : s.alive) {
        bool has = false;
        // A field counts here even at weight 0. With weights {0, 1000} and {2, 0}, a row holding
        // the term only in field 2 raises the document frequency, yet its weighted frequency is 0
        // and the term adds no score there.
        for (const FieldWeight& w : q.field_weights) has = has || tf_of(s.rows[r], w.field, q.terms[t]) > 0;
        df[t] += has ? 1 : 0;
      }
  std::vector<LexicalHit> hits;
  for (uint32_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const ::Roaring& rows = selected[i] != nullptr ? *selected[i] : s.alive;
    for (uint32_t r : rows) {
      // Filters may name deleted rows, which must not become hits.
      if (!s.alive.contains(r)) continue;
      uint64_t length_sum = 0;
      for (const FieldWeight& w : q.field_weights) {
        auto it = s.rows[r].find(w.field);
        length_sum += uint64_t{it == s.rows[r].end() ? 0u : static_cast<uint32_t>(it->second.size())} * w.weight;
      }
      // Rounded once, after the sum over the fields: 3 terms at 500 and 1 at 1500 make 3000, so
      // length 3. Rounding field by field would give 1 + 1 = 2.
      const uint32_t len = units(length_sum);
      double score = 0.0;
      bool matched = false;
      for (size_t t = 0; t < q.terms.size(); ++t) {
        if (df[t] == 0) continue;
        uint64_t sum = 0;
        for (const FieldWeight& w : q.field_weights) sum += uint64_t{tf_of(s.rows[r], w.field, q.terms[t])} * w.weight;
        // The sum is rounded before the match is decided: one occurrence at weight 500 gives 0 and
        // is no match, two give 1.
        const uint32_t wtf = units(sum);
        if (wtf == 0) continue;
        // Terms are added in query order, starting from 0.0. Floating-point addition depends on
        // its order, and the scores are compared bit by bit, so another order here could fail the
        // test on the last bit.
        score = score + score_bm25_term(make_bm25_term_params(n, total, df[t]), wtf, len);
        matched = true;
      }
      if (matched) hits.push_back({i, r, score});
    }
  }
  // Sorting the full list before cutting lets the ranking order decide which of several equal
  // scores survive at position k.
  std::sort(hits.begin(), hits.end(), lexical_hit_ranks_before);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// The size assertion leaves only this helper when it fails. That keeps the indexing below in
// range, while the calling test goes on to the next executor.
void expect_same_hits(const std::vector<LexicalHit>& want, const std::vector<LexicalHit>& got, const char* who) {
  ASSERT_EQ(want.size(), got.size()) << who;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].source, got[i].source) << who << " rank " << i;
    EXPECT_EQ(want[i].row, got[i].row) << who << " rank " << i;
    // Comparing the bits is stricter than `==`: it tells 0.0 from -0.0, and it accepts a NaN when
    // both sides hold the same one.
    uint64_t a, b;
    std::memcpy(&a, &want[i].score, 8);
    std::memcpy(&b, &got[i].score, 8);
    EXPECT_EQ(a, b) << who << " rank " << i << " " << want[i].score << " vs " << got[i].score;
  }
}

TEST(Bm25Differential, EveryExecutorMatchesBruteForce) {
  // The weights reach the rounding from several sides. At 700 a single occurrence gives 0 and two
  // give 1; at 1500 a single one gives 1; weight 0 adds nothing to a frequency or a length.
  const std::vector<std::vector<FieldWeight>> weightings = {
      {{0, 1000}},
      {{0, 1000}, {1, 1000}, {2, 1000}},
      {{0, 500}, {1, 1500}},
      {{1, 700}},
      {{0, 1000}, {2, 0}},
      {{0, 2000}, {1, 1000}},
  };
  // The fixed seed repeats the corpora from run to run. The standard leaves the algorithms of the
  // distributions open, so another standard library may draw different rows from it.
  std::mt19937_64 rng(20261214);
  uint64_t hits_seen = 0, exhaustive_scored = 0, pruned_scored[2] = {0, 0};
  for (int corpus = 0; corpus < 10; ++corpus) {
    std::vector<Segment> segments;
    const int count = 1 + corpus % 4;
    for (int i = 0; i < count; ++i) {
      // Corpora 0, 3, 6 and 9 have segments of 5 to 60 rows, the others of 200 to 2500.
      std::uniform_int_distribution<uint32_t> rows(corpus % 3 == 0 ? 5 : 200, corpus % 3 == 0 ? 60 : 2500);
      // The last segment keeps all its rows and the others lose about a fifth, so a corpus of two
      // or more segments mixes both kinds.
      segments.push_back(random_segment(rng, rows(rng), i == count - 1 ? 0.0 : 0.2));
    }
    std::vector<std::shared_ptr<const LexicalRegion>> regions;
    std::vector<std::shared_ptr<const SegmentLiveRows>> live;
    for (const Segment& s : segments) regions.push_back(s.region), live.push_back(s.live);
    const LexicalRankingSources sources{regions, live};

    for (int round = 0; round < 6; ++round) {
      LexicalTermQuery q;
      // Six rounds step through six weightings, so each corpus meets each weighting once.
      q.field_weights = weightings[(corpus + round) % weightings.size()];
      std::geometric_distribution<uint32_t> pick(0.2);
      const uint32_t terms = 1 + round % 5;
      // The cap of 45 lies above the corpus's 40, so "t41" to "t45" are terms found in no row.
      for (uint32_t t = 0; t < terms; ++t) q.terms.push_back(term_name(std::min<uint32_t>(pick(rng), 45)));
      if (round == 2) q.terms.push_back(q.terms[0]);  // a repeated term counts twice
      if (round == 3) q.terms.push_back("absent");

      // Filters: none, or a random share of the rows (dead ones included).
      std::vector<::Roaring> filters(segments.size());
      // These pointers refer into `filters`, which got its full size beforehand and must not grow
      // while they are in use.
      std::vector<const ::Roaring*> selected(segments.size(), nullptr);
      if (round % 2 == 1) {
        // Round 5 keeps about 2 rows in 100, rounds 1 and 3 about half.
        std::bernoulli_distribution keep(round == 5 ? 0.02 : 0.5);
        for (size_t i = 0; i < segments.size(); ++i) {
          for (uint32_t r = 0; r < segments[i].rows.size(); ++r)
            if (keep(rng)) filters[i].add(r);
          selected[i] = &filters[i];
        }
      }
      // The smaller k is, the sooner a threshold can prune. At 1000 the small corpora, with 240
      // rows at most, cannot fill the list.
      for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{1000}}) {
        SCOPED_TRACE("corpus " + std::to_string(corpus) + " round " + std::to_string(round) + " k " +
                     std::to_string(k));
        const auto want = brute_force(segments, q, k, selected);
        // The executors take alive-and-selected sets, as the view gives them.
        std::vector<::Roaring> narrowed(segments.size());
        std::vector<const ::Roaring*> view_sets(segments.size());
        for (size_t i = 0; i < segments.size(); ++i) {
          narrowed[i] = selected[i] != nullptr ? (*selected[i] & segments[i].alive) : segments[i].alive;
          view_sets[i] = &narrowed[i];
        }
        // The strategy is forced so that each one runs on each query, whatever the number of terms
        // would have chosen.
        for (auto [strategy, name] : {std::pair{SegmentStrategy::Exhaustive, "exhaustive"},
                                      std::pair{SegmentStrategy::MaxScore, "maxscore"},
                                      std::pair{SegmentStrategy::BlockMaxWand, "wand"}}) {
          auto got = execute_bm25_topk_pruned_forced(sources, q, k, strategy, view_sets, nullptr);
          ASSERT_TRUE(got.ok()) << name;
          expect_same_hits(want, got->hits, name);
          // Work is summed only at k = 1, for the comparison after the loops.
          if (k == 1) {
            uint64_t& sum = strategy == SegmentStrategy::Exhaustive ? exhaustive_scored
                            : strategy == SegmentStrategy::MaxScore ? pruned_scored[0]
                                                                    : pruned_scored[1];
            sum += got->counters.candidates_scored;
          }
        }
        auto chosen = execute_bm25_topk_pruned(sources, q, k, preferred_strategy(q.terms.size()), view_sets, nullptr);
        ASSERT_TRUE(chosen.ok());
        expect_same_hits(want, chosen->hits, "pruned");
        hits_seen += want.size();
        auto accumulated = execute_bm25_topk_accumulated(sources, q, k, view_sets, nullptr);
        ASSERT_TRUE(accumulated.ok());
        expect_same_hits(want, accumulated->hits, "accumulated");
        // The pooled forms, with statistics prepared over the same sources.
        auto prepared = prepare_lexical_statistics(sources, q, nullptr);
        ASSERT_TRUE(prepared.ok());
        auto pooled = execute_bm25_topk_pruned_pooled(sources, *prepared, k, kStrategyBlockMaxWand, view_sets, nullptr);
        ASSERT_TRUE(pooled.ok());
        expect_same_hits(want, pooled->hits, "pooled pruned");
        auto pooled_accumulated = execute_bm25_topk_accumulated_pooled(sources, *prepared, k, view_sets, nullptr);
        ASSERT_TRUE(pooled_accumulated.ok());
        expect_same_hits(want, pooled_accumulated->hits, "pooled accumulated");
        // Preparing the statistics beforehand must change neither the hits nor the amount of work
        // counted.
        EXPECT_EQ(pooled_accumulated->counters, accumulated->counters);
        // A missing entry stands for the alive rows, never for every row.
        if (selected[0] == nullptr) {
          // Filters are set for all segments of a round or for none, so looking at the first entry
          // was enough.
          std::vector<const ::Roaring*> absent(segments.size(), nullptr);
          auto defaulted = execute_bm25_topk_pruned(sources, q, k, kStrategyMaxScore, absent, nullptr);
          ASSERT_TRUE(defaulted.ok());
          expect_same_hits(want, defaulted->hits, "absent sets");
        }
      }
    }
  }
  // The corpora produce hits, and with k = 1 both pruning strategies score
  // far fewer candidates than the exhaustive walk.
  EXPECT_GT(hits_seen, 1000u);
  // For 1000 candidates scored exhaustively, MaxScore may score at most 499 and block-max WAND at
  // most 749.
  EXPECT_LT(pruned_scored[0] * 2, exhaustive_scored);
  EXPECT_LT(pruned_scored[1] * 4, exhaustive_scored * 3) << pruned_scored[0] << " " << exhaustive_scored;
}

// A query of tens of thousands of terms, each found in one row of its own:
// block-max WAND meets every row with all the clauses still ahead of it, and
// sorting them all again for every row would take minutes.
TEST(Bm25Differential, WandKeepsTensOfThousandsOfClausesInOrderFromRowToRow) {
  constexpr uint32_t terms = 30000;
  Segment s;
  LexicalTermQuery q;
  q.field_weights = {{0, 1000}};
  for (uint32_t r = 0; r < terms; ++r) {
    // Each row holds one token and each term has one row, so length, frequency and document
    // frequency are the same everywhere. The scores are therefore equal and the row number alone
    // decides the rank.
    s.rows.push_back(Row{{0, {term_name(r)}}});
    s.alive.add(r);
    q.terms.push_back(term_name(terms - 1 - r));  // clause order is not row order
  }
  s.region = build_region(s.rows);
  StopCountdown countdown;
  auto live = summarize_segment_live_rows(*s.region, s.alive, 0, countdown);
  ASSERT_TRUE(live.ok());
  // No document frequency cache is attached, since all rows are alive.
  s.live = std::make_shared<const SegmentLiveRows>(std::move(live).value());
  const std::vector<std::shared_ptr<const LexicalRegion>> regions{s.region};
  const std::vector<std::shared_ptr<const SegmentLiveRows>> lives{s.live};
  const std::vector<const ::Roaring*> sets{&s.alive};
  for (uint64_t k : {uint64_t{10}, uint64_t{terms}}) {
    auto got = execute_bm25_topk_pruned_forced(LexicalRankingSources{regions, lives}, q, k,
                                               SegmentStrategy::BlockMaxWand, sets, nullptr);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->hits.size(), k);
    for (uint32_t i = 0; i < k; ++i) {
      EXPECT_EQ(got->hits[i].row, i);  // equal scores rank by row
      EXPECT_EQ(got->hits[i].score, got->hits[0].score);
    }
    // Even at k = 10 all 30000 rows are scored, so both limits make the walk take the clauses
    // through the whole segment.
    EXPECT_EQ(got->counters.candidates_scored, terms);
  }
}

}  // namespace
}  // namespace qe
