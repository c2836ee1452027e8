// BM25 scoring, the top-k collector, posting cursors and term clauses, and
// live document frequencies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>

#include "fts/bm25_executors.h"
#include "fts/lexical_map.h"
#include "fts/lexical_topk.h"
#include "fts/live_document_frequency.h"
#include "fts/prepared_lexical_statistics.h"
#include "fts/term_clause.h"

namespace qe {
namespace {

// Adds `row` with the given (field, term, tf) postings; rows in between stay empty.
struct RegionBuilder {
  LexicalMap map;
  Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  // Adds the next row. Positions run on within a field across its postings: {0, "x", 2} then {0,
  // "y", 1} puts "x" at 0 and 1 and "y" at 2. The assertions return from this method only, so a
  // test continues after one fails.
  void row(std::vector<std::tuple<uint16_t, std::string, uint32_t>> postings) {
    const uint32_t r = map.row_count();
    // The ordered map hands the fields over in ascending order, whatever order the caller listed
    // them in.
    std::map<uint16_t, std::vector<Token>> fields;
    for (const auto& [field, term, tf] : postings)
      for (uint32_t i = 0; i < tf; ++i) {
        Token t;
        t.term = term;
        t.position = static_cast<uint32_t>(fields[field].size());
        fields[field].push_back(t);
      }
    for (auto& [field, tokens] : fields) {
      std::stable_sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) { return a.position < b.position; });
      ASSERT_TRUE(add_field_tokens_to_lexical_map(map, r, field, tokens, LexicalInsertMode::Append).ok());
    }
    // Closes the row even when `postings` is empty, which is how a test makes a row without
    // tokens.
    ASSERT_EQ(*add_row_to_lexical_map(map, tokenizer, {}), r);
  }
  LexicalRegion build() { return std::move(build_lexical_region(map)).value(); }
};

TEST(Bm25Score, HandComputedValues) {
  // k1 = 1.2, b = 0.75, idf = 1 and an average length of 10, so a row of length 10 has a length
  // factor of 1. Frequency 2 then gives 2 x 2.2 / (2 + 1.2) = 4.4 / 3.2.
  const Bm25TermParams p{1.2, 0.75, 1.0, 10.0};
  EXPECT_DOUBLE_EQ(score_bm25_term(p, 2, 10), 4.4 / 3.2);
  // A frequency of 0 scores exactly 0, also for a row of length 0.
  EXPECT_EQ(score_bm25_term(p, 0, 10), 0.0);
  EXPECT_EQ(score_bm25_term(p, 0, 0), 0.0);
  // At length 0 the factor falls to 1 - 0.75 = 0.25, so the denominator is 1 + 1.2 x 0.25 = 1.3.
  EXPECT_DOUBLE_EQ(score_bm25_term(p, 1, 0), 2.2 / 1.3);
  // A term in all 10 rows gives (10 - 10 + 0.5) / (10 + 0.5). The 1 added inside the logarithm
  // keeps the result above 0 even for such a term.
  EXPECT_DOUBLE_EQ(bm25_idf(10, 10), std::log(0.5 / 10.5 + 1.0));
  EXPECT_EQ(bm25_idf(10, 99), bm25_idf(10, 10));  // a df above N counts as N
  EXPECT_DOUBLE_EQ(bm25_idf(100, 1), std::log(99.5 / 1.5 + 1.0));
  // The average length is the token total over the document count: 10 / 4 = 2.5.
  EXPECT_EQ(make_bm25_term_params(4, 10, 1).avgdl, 2.5);
}

// Offers the hits in the order given and takes them out best first, so a test can show that the
// order of arrival does not matter.
std::vector<LexicalHit> offer_all(uint64_t k, const std::vector<LexicalHit>& offers) {
  LexicalTopK topk(k);
  for (const LexicalHit& h : offers) topk.offer(h.source, h.row, h.score);
  return topk.take_hits();
}

TEST(LexicalTopK, TiesOrderBySourceThenRowAndNaNSitsByItsKey) {
  // Rows 5 and 3 tie at 1.0 for the second place. Row 3 comes later but ranks before row 5, so it
  // must push it out of the full collector.
  EXPECT_EQ(offer_all(2, {{0, 5, 1.0}, {0, 3, 1.0}, {0, 4, 2.0}}),
            (std::vector<LexicalHit>{{0, 4, 2.0}, {0, 3, 1.0}}));
  // The source decides before the row: source 0 wins with row 9 against row 0 of source 1.
  EXPECT_EQ(offer_all(1, {{1, 0, 1.0}, {0, 9, 1.0}, {0, 9, 1.0}}), (std::vector<LexicalHit>{{0, 9, 1.0}}));
  EXPECT_EQ(offer_all(5, {{0, 2, 1.0}, {1, 1, 3.0}}), (std::vector<LexicalHit>{{1, 1, 3.0}, {0, 2, 1.0}}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN compares false with every number, so a plain `<` could not place it. It must still be
  // kept, and it takes the second of the three places.
  auto hits = offer_all(5, {{0, 1, 2.0}, {0, 3, 1.0}, {0, 2, nan}});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1].row, 2u);
  EXPECT_TRUE(std::isnan(hits[1].score));
  EXPECT_TRUE(offer_all(0, {{0, 1, 1.0}}).empty());

  // With a limit of 2 the third offer pushes out the score 1.0. The mark moves from 2 to 3 for it,
  // and the threshold becomes 2.0, the lowest score still held.
  LexicalTopK full(2);
  uint64_t mark = 0;
  full.offer(0, 1, 1.0, mark);
  full.offer(0, 2, 2.0, mark);
  EXPECT_EQ(mark, 2u);
  full.offer(0, 3, 3.0, mark);
  EXPECT_EQ(mark, 3u);
  EXPECT_EQ(full.threshold(), 2.0);
}

TEST(LexicalTopK, LargeLimitsKeepTheSameHitsAsASortedList) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> score(0, 50);
  std::vector<LexicalHit> offers;
  // Only 51 different scores are spread over 5000 offers, so a cut at k usually falls among ties.
  // Quarters are exact in binary, which makes those ties exact too.
  for (uint32_t i = 0; i < 5000; ++i) offers.push_back({i % 3, i, score(rng) / 4.0});
  for (uint64_t k : {uint64_t{1}, uint64_t{128}, uint64_t{129}, uint64_t{1000}, uint64_t{6000}}) {
    std::vector<LexicalHit> want = offers;
    std::sort(want.begin(), want.end(), lexical_hit_ranks_before);
    // k = 6000 is more than there are offers, and growing the list would add made-up hits.
    want.resize(std::min<size_t>(k, want.size()));
    EXPECT_EQ(offer_all(k, offers), want) << k;
  }
}

// Term "a": field 0 on even rows 0..298 (150 postings, 3 blocks).
LexicalRegion even_rows_region() {
  RegionBuilder b;
  for (uint32_t r = 0; r < 300; ++r) {
    // Frequencies follow from the row number: row 0 has 1, row 2 has 3, row 4 has 2. Tests
    // recompute them as 1 + row % 3. The odd rows hold "b", so that row ids have no gaps.
    if (r % 2 == 0) b.row({{0, "a", 1 + r % 3}});
    else b.row({{0, "b", 1}});
  }
  return b.build();
}

TEST(PostingCursor, SeeksForwardOnlyAndSkipsBlocks) {
  const LexicalRegion region = even_rows_region();
  auto [first, end] = find_term_entry_range(region, "a");
  // "a" occurs in one field only, so the range holds a single entry.
  ASSERT_EQ(end - first, 1u);
  PostingCursor c = *open_posting_cursor(region, first, 1000);
  // A freshly opened cursor stands on no posting; it has to be rewound before `doc()` can be read.
  EXPECT_TRUE(c.exhausted());
  rewind_cursor(c);
  EXPECT_EQ(c.doc(), 0u);
  seek_cursor_to_doc(c, 11);
  EXPECT_EQ(c.doc(), 12u);
  seek_cursor_to_doc(c, 4);  // never backwards
  EXPECT_EQ(c.doc(), 12u);
  seek_cursor_to_doc(c, 257);  // block 2 holds rows 256..298; block 1 is skipped
  EXPECT_EQ(c.doc(), 258u);
  EXPECT_EQ(c.blocks_skipped, 1u);
  // Blocks 0 and 2 were decoded. Block 1, rows 128 to 254, was passed without decoding.
  EXPECT_EQ(c.blocks_decoded, 2u);
  EXPECT_EQ(cursor_term_frequency(c), 1 + 258u % 3);
  // The last posting is row 298, so a target of 299 runs off the list.
  seek_cursor_to_doc(c, 299);
  EXPECT_TRUE(c.exhausted());
  // The index one past the last entry is refused rather than read.
  EXPECT_FALSE(open_posting_cursor(region, region.entries.size(), 1000).has_value());
}

// Every target, from the block start and again from where the first seek
// landed: the cursor sits on the first even row at or after it, whichever
// group of a block's documents that row lies in.
TEST(PostingCursor, SeeksLandOnTheFirstRowAtOrAfterTheTarget) {
  const LexicalRegion region = even_rows_region();
  auto [first, end] = find_term_entry_range(region, "a");
  const auto expect_on = [](PostingCursor& c, uint32_t target) {
    // The next even row: 11 gives 12 and 12 stays 12. Targets 299 and 300 both give 300, which is
    // past the last posting.
    const uint32_t want = target + target % 2;
    if (want > 298) {
      EXPECT_TRUE(c.exhausted()) << target;
    } else {
      ASSERT_FALSE(c.exhausted()) << target;
      EXPECT_EQ(c.doc(), want) << target;
    }
  };
  for (uint32_t target = 0; target <= 300; ++target) {
    // A new cursor for each target, so that the first seek starts from the beginning of block 0
    // and owes nothing to the target before.
    PostingCursor c = *open_posting_cursor(region, first, 1000);
    rewind_cursor(c);
    seek_cursor_to_doc(c, target);
    expect_on(c, target);
    if (c.exhausted()) continue;
    // Jumps of 1 to 37 rows, varying with the target. The cursor stands on `target` or the row
    // after it, so this second target is never behind the cursor.
    const uint32_t later = target + 1 + target % 37;
    seek_cursor_to_doc(c, later);
    expect_on(c, later);
  }
}

// Frequencies may be read one at a time; a block's still counts once as
// decoded each time the cursor comes to it, as unpacking the block did.
TEST(PostingCursor, FrequencyBlocksCountOncePerVisit) {
  const LexicalRegion region = even_rows_region();
  auto [first, end] = find_term_entry_range(region, "a");
  PostingCursor c = *open_posting_cursor(region, first, 1000);
  rewind_cursor(c);
  // Reads the frequency first and then the count, because reading the frequency is what may add a
  // decoded block.
  const auto frequency_then_count = [&] {
    const uint32_t row = c.doc();
    EXPECT_EQ(cursor_term_frequency(c), 1 + row % 3) << row;
    return c.tf_blocks_decoded;
  };
  EXPECT_EQ(frequency_then_count(), 1u);  // row 0, block 0
  step_cursor(c);
  EXPECT_EQ(frequency_then_count(), 1u);  // row 2, same block
  // Row 130 lies in block 1, which starts at row 128. The second read on the same row must not
  // count that block again.
  seek_cursor_to_doc(c, 130);
  EXPECT_EQ(frequency_then_count(), 2u);  // block 1
  EXPECT_EQ(frequency_then_count(), 2u);
  // Going back to block 0 is a new visit, so it counts once more although its frequencies were
  // read before.
  rewind_cursor(c);
  EXPECT_EQ(frequency_then_count(), 3u);  // block 0 again
}

TEST(TermClause, WeightedFrequenciesAndTheirSaturation) {
  RegionBuilder b;
  b.row({{0, "x", 1}});             // 500 + 500: floor(0.5) = 0, no match
  b.row({{1, "x", 2}});             // floor(1.0) = 1
  b.row({{0, "x", 2}, {1, "x", 1}});
  const LexicalRegion region = b.build();
  StopCountdown countdown;
  const std::vector<FieldWeight> halves = {{0, 500}, {1, 500}};
  // Opening already moves to the first row with at least one whole unit, so the clause starts on
  // row 1 and not on row 0, where "x" does occur.
  auto clause = std::move(open_term_clause(region, "x", halves, countdown)).value();
  ASSERT_TRUE(clause.has_value());
  EXPECT_EQ(clause->doc, 1u);
  EXPECT_EQ(**compute_clause_weighted_tf(*clause, countdown), 1u);

  const std::vector<FieldWeight> mixed = {{0, 1500}, {1, 1000}};
  auto heavy = std::move(open_term_clause(region, "x", mixed, countdown)).value();
  // These steps return an empty optional when they ran without a stop or an error.
  ASSERT_TRUE(seek_clause_to_doc(*heavy, 2, countdown) == std::nullopt);
  EXPECT_EQ(heavy->doc, 2u);
  EXPECT_EQ(**compute_clause_weighted_tf(*heavy, countdown), 4u);  // (2 x 1500 + 1 x 1000) / 1000

  // A clause is not opened when its weights are all 0, and the same goes for a term the region
  // does not hold.
  const std::vector<FieldWeight> zero = {{0, 0}, {1, 0}};
  EXPECT_FALSE(std::move(open_term_clause(region, "x", zero, countdown)).value().has_value());
  EXPECT_FALSE(std::move(open_term_clause(region, "y", mixed, countdown)).value().has_value());
  // The first sum whose quotient no longer fits 32 bits, 2^32, is clamped. One thousandth less
  // divides to 4,294,967,295 unaided, so both sides of the limit give the same number.
  EXPECT_EQ(weighted_units(4'294'967'296'000ull), UINT32_MAX);
  EXPECT_EQ(weighted_units(4'294'967'295'999ull), 4'294'967'295u);

  // An exhausted clause bounds at 0.
  while (heavy->has_doc) {
    ASSERT_TRUE(advance_clause_cursors_past_doc(heavy->cursors, heavy->doc, countdown) == std::nullopt);
    ASSERT_TRUE(next_clause_match(*heavy, countdown) == std::nullopt);
  }
  EXPECT_EQ(*compute_clause_upper_bound(*heavy, Bm25TermParams{1.2, 0.75, 1.0, 1.0}, countdown), 0.0);
}

// The state a seek reads and the statistics count, cursor by cursor.
std::vector<std::vector<uint64_t>> clause_state(TermClause& c, StopCountdown& countdown) {
  // The first list describes the clause as a whole, and one more follows for each cursor.
  // Comparing the nested lists therefore also compares the number and order of the cursors.
  std::vector<std::vector<uint64_t>> out{{c.has_doc, c.doc, c.single_unit_weight, c.all_unit_or_more, c.weights.size()}};
  const std::optional<uint32_t> tf = *compute_clause_weighted_tf(c, countdown);
  // The largest 32-bit value stands for a clause without a weighted frequency.
  out[0].push_back(tf.value_or(UINT32_MAX));
  for (PostingCursor& p : c.cursors) {
    out.push_back({static_cast<uint64_t>(p.current_block), p.position, p.block_postings, p.blocks_decoded,
                   p.blocks_skipped, p.weight, p.block_max_tf, p.list_max_tf, p.doc_buffer.size()});
    // The frequency is read only on a posting; a cursor past its end has none, and its shorter
    // list shows the difference.
    if (p.positioned()) out.back().push_back(cursor_term_frequency(p));
  }
  return out;
}

TEST(TermClause, AReopenedClauseIsTheClauseAFreshOpenGives) {
  RegionBuilder b;
  // "x" lies in field 0 on every third row and in field 1 on two rows of three, "y" only in field
  // 2, "z" only in field 0. Queries over fields 0 and 1 thus open two cursors, one or none.
  for (uint32_t r = 0; r < 400; ++r) {
    if (r % 3 == 0) b.row({{0, "x", 1 + r % 4}, {1, "x", 2}, {2, "y", 1}});
    else if (r % 3 == 1) b.row({{1, "x", 1}, {0, "z", 3}});
    else b.row({{2, "y", 2 + r % 2}});
  }
  const LexicalRegion region = b.build();
  const std::vector<FieldWeight> both = {{0, 1000}, {1, 1000}}, halves = {{0, 500}, {1, 500}},
                                 one = {{1, 1000}}, none = {{0, 0}};
  // (term, weights, row to seek): the scratch clause goes from more cursors
  // to fewer and back, to a term with none, and past its blocks.
  const std::vector<std::tuple<std::string, std::vector<FieldWeight>, uint32_t>> cases = {
      {"x", both, 300}, {"y", both, 0},     {"x", halves, 250}, {"z", both, 399},
      {"x", one, 7},    {"x", none, 0},     {"w", both, 0},     {"x", both, 131},
      {"y", {{2, 700}}, 395}, {"x", halves, 400}};
  // Kept across all cases on purpose: whatever a reopening fails to reset from the case before
  // shows up as a difference from the fresh clause.
  TermClause scratch;
  for (const auto& [term, weights, row] : cases) {
    SCOPED_TRACE(term + " " + std::to_string(weights.size()) + " " + std::to_string(row));
    StopCountdown countdown;
    const TermEntryRange range = term_entry_range(region, term);
    auto fresh = std::move(open_term_clause_in_range(region, range, weights, countdown)).value();
    const bool reopened = *reopen_term_clause_in_range(scratch, region, range, weights, countdown);
    ASSERT_EQ(reopened, fresh.has_value());
    if (!reopened) {
      // A reopening that finds nothing must also drop the cursors of the previous case.
      EXPECT_TRUE(scratch.cursors.empty());
      continue;
    }
    // Compared once right after opening and again after the seek, so a leftover that only steers
    // later movement is found as well.
    EXPECT_EQ(clause_state(scratch, countdown), clause_state(*fresh, countdown));
    ASSERT_TRUE(seek_clause_to_doc(*fresh, row, countdown) == std::nullopt);
    ASSERT_TRUE(seek_clause_to_doc(scratch, row, countdown) == std::nullopt);
    EXPECT_EQ(clause_state(scratch, countdown), clause_state(*fresh, countdown));
  }
}

TEST(TermClause, AClauseOpenedAtARowIsTheClauseOpenedThenSought) {
  RegionBuilder b;
  // Each row number takes exactly one of the three branches, so ids match `r`. In field 0 "x" is
  // on rows 0, 3, 6 and so on; its block 0 ends at row 189 and block 1 starts at 192, which puts
  // targets 190 and 191 between two blocks.
  for (uint32_t r = 0; r < 400; ++r) {
    if (r % 3 == 0) b.row({{0, "x", 1 + r % 4}, {1, "x", 2}});
    else if (r % 3 == 1) b.row({{1, "x", 1}});
    if (r % 3 == 2) b.row({{0, "y", 1}});
  }
  const LexicalRegion region = b.build();
  const std::vector<FieldWeight> both = {{0, 1000}, {1, 1000}}, heavy = {{0, 1500}, {1, 1000}},
                                 halves = {{0, 500}, {1, 500}}, one = {{0, 1000}};
  // (term, weights, row): rows before, inside and past block 0, on a
  // posting and between postings, on a block's last posting, past the end.
  const std::vector<std::tuple<std::string, std::vector<FieldWeight>, uint32_t>> cases = {
      {"x", one, 0},     {"x", one, 3},      {"x", one, 190},   {"x", one, 191},  {"x", one, 300},
      {"x", one, 597},   {"x", one, 599},    {"x", one, 5000},  {"x", both, 0},   {"x", both, 200},
      {"x", both, 401},  {"x", heavy, 250},  {"x", halves, 250}, {"y", one, 0},   {"y", one, 500},
      {"x", one, 1},     {"y", both, 100},   {"w", one, 3}};
  // `plain` is reopened and then sought, `scratch` is opened at the row in one step. Both live
  // through all cases, so both carry state from one to the next.
  TermClause scratch, plain;
  for (const auto& [term, weights, row] : cases) {
    SCOPED_TRACE(term + " " + std::to_string(weights.size()) + " " + std::to_string(row));
    const TermEntryRange range = term_entry_range(region, term);
    // Separate countdowns, so that the stop-check budget used by the two ways can be compared.
    StopCountdown plain_countdown, countdown;
    const bool plain_opened = *reopen_term_clause_in_range(plain, region, range, weights, plain_countdown);
    const bool opened = *reopen_term_clause_at(scratch, region, range, weights, row, countdown);
    ASSERT_EQ(opened, plain_opened);
    if (!opened) continue;
    ASSERT_TRUE(seek_clause_to_doc(plain, row, plain_countdown) == std::nullopt);
    // Opening at the row must use up the same budget as opening and seeking together, or stop
    // checks would fall at other points. It is compared before `clause_state`, which is handed the
    // countdowns too.
    EXPECT_EQ(countdown.remaining, plain_countdown.remaining);
    EXPECT_EQ(clause_state(scratch, countdown), clause_state(plain, plain_countdown));
    // Both go on alike.
    ASSERT_TRUE(seek_clause_to_doc(plain, row + 70, plain_countdown) == std::nullopt);
    // Equal fields do not prove that both clauses can move on equally, so each is sought 70 rows
    // further and compared again.
    ASSERT_TRUE(seek_clause_to_doc(scratch, row + 70, countdown) == std::nullopt);
    EXPECT_EQ(clause_state(scratch, countdown), clause_state(plain, plain_countdown));
  }
}

// The probe of a clause at a row against the reopening it stands for, at
// every row before, on and past each term's postings: it answers whenever
// every weight in use is 1000 or more, and then says what the reopened
// clause shows. A block table whose last document disagrees with its data,
// and a term in enough fields that the reopening reaches a stop check, are
// left to the reopening.
TEST(TermClause, AProbeAtARowTellsWhatTheReopenedClauseShows) {
  RegionBuilder b;
  for (uint32_t r = 0; r < 400; ++r) {
    if (r % 3 == 0) b.row({{0, "x", 1 + r % 4}, {1, "x", 2}});
    else if (r % 3 == 1) b.row({{1, "x", 1}});
    else if (r == 200) {
      // Row 200 alone holds "m", once in each of 21 fields. It takes the place of a "y" row, so
      // "y" is missing there.
      std::vector<std::tuple<uint16_t, std::string, uint32_t>> wide;
      for (uint16_t f = 0; f < 21; ++f) wide.emplace_back(f, "m", 1);
      b.row(wide);
    } else b.row({{0, "y", 1}});
  }
  LexicalRegion region = b.build();
  std::vector<FieldWeight> all;
  for (uint16_t f = 0; f < 21; ++f) all.push_back({f, 1000});
  const std::vector<FieldWeight> both = {{0, 1000}, {1, 1000}}, heavy = {{0, 1500}, {1, 1000}},
                                 halves = {{0, 500}, {1, 500}}, one = {{0, 1000}}, none = {{0, 0}};
  // (term, weights, whether the probe answers)
  const std::vector<std::tuple<std::string, std::vector<FieldWeight>, bool>> cases = {
      {"x", one, true}, {"x", both, true}, {"x", heavy, true}, {"y", both, true}, {"w", one, true},
      {"x", none, true}, {"x", halves, false}, {"m", all, false}, {"m", one, true}};
  // Compares the probe with a real reopening at each row from 0 to 410, the last ones past the
  // region's 400 rows. Whether the probe answers depends on the term and weights alone here, so
  // `answers` holds for all rows of a case.
  const auto check = [&](const LexicalRegion& r, const std::string& term, const std::vector<FieldWeight>& weights,
                         bool answers) {
    TermClause scratch;
    const TermEntryRange range = term_entry_range(r, term);
    for (uint32_t row = 0; row <= 410; ++row) {
      SCOPED_TRACE(term + " " + std::to_string(weights.size()) + " " + std::to_string(row));
      const std::optional<ClauseRowProbe> probe = probe_term_clause_at(r, range, weights, row);
      ASSERT_EQ(probe.has_value(), answers);
      if (!probe) continue;
      StopCountdown countdown;
      const bool opened = *reopen_term_clause_at(scratch, r, range, weights, row, countdown);
      // With weight 0 or an unknown term the probe still answers, by saying that no clause opens.
      // There is then no clause whose position or counts could be compared.
      ASSERT_EQ(probe->opened, opened);
      if (!opened) continue;
      // The probe reports totals, so the counts of the clause's cursors are added up first.
      uint64_t decoded = 0, skipped = 0;
      for (const PostingCursor& c : scratch.cursors) decoded += c.blocks_decoded, skipped += c.blocks_skipped;
      // `doc` counts only while `has_doc` is set. For "x" in field 0 a reopening at row 190 lands
      // on row 192, so the probe must say that the row is not held.
      EXPECT_EQ(probe->holds, scratch.has_doc && scratch.doc == row);
      EXPECT_EQ(probe->blocks_decoded, decoded);
      EXPECT_EQ(probe->blocks_skipped, skipped);
    }
  };
  for (const auto& [term, weights, answers] : cases) check(region, term, weights, answers);
  // Block 0 of "x" in field 0 (rows 0, 3, ..., 189) given another last
  // document in its table, from which block 1's documents are summed too:
  // the probe follows the seeks by the table, and declines the rows a block
  // table entry puts past its block's last decoded document (4 rows of block
  // 0, or 6 of block 1), from which the seek walks on into the next block.
  const auto [first, end] = term_entry_range(region, "x");
  ASSERT_LT(first, end);
  for (const int shift : {-6, 4}) {
    // Each shift works on a new copy, so the two damages do not add up and `region` stays intact.
    // The copy has the same entries, which keeps the range `first` to `end` valid for it.
    LexicalRegion damaged = region;
    uint8_t* last = damaged.postings.data() + damaged.entries[first].block_table_start;
    // The arithmetic is signed so that -6 subtracts. The stored last document 189 becomes 183 or
    // 193.
    store_u32(last, static_cast<uint32_t>(static_cast<int>(load_u32(last)) + shift));
    TermClause scratch;
    uint32_t declined = 0;
    for (uint32_t row = 0; row <= 410; ++row) {
      const std::optional<ClauseRowProbe> probe = probe_term_clause_at(damaged, {first, end}, one, row);
      StopCountdown countdown;
      ASSERT_TRUE(*reopen_term_clause_at(scratch, damaged, {first, end}, one, row, countdown));
      if (!probe) {
        // Declining is a correct answer here, so the rows are counted instead of failing the test.
        ++declined;
        continue;
      }
      uint64_t decoded = 0, skipped = 0;
      for (const PostingCursor& c : scratch.cursors) decoded += c.blocks_decoded, skipped += c.blocks_skipped;
      EXPECT_EQ(probe->holds, scratch.has_doc && scratch.doc == row) << row;
      EXPECT_EQ(probe->blocks_decoded, decoded) << row;
      EXPECT_EQ(probe->blocks_skipped, skipped) << row;
    }
    // With +4 the table claims rows up to 193 while block 0 decodes only to 189, so rows 190 to
    // 193 are declined. With -6 block 1 decodes to 375 while its table entry says 381, so rows 376
    // to 381 are.
    EXPECT_EQ(declined, static_cast<uint32_t>(std::abs(shift))) << shift;
  }
}

// Builds the summary as the executors expect it, with a cache only where the deleted rows call for
// one. Each call makes its own cache, so two summaries of one region share no cached counts.
SegmentLiveRows live_rows(const LexicalRegion& region, const ::Roaring& alive) {
  StopCountdown countdown;
  SegmentLiveRows live = std::move(summarize_segment_live_rows(region, alive, 0, countdown)).value();
  if (needs_live_df_cache(live, region.row_count))
    live.df_cache = std::move(LiveDocumentFrequencyCache::create(nullptr)).value();
  return live;
}

::Roaring rows_below(uint32_t n) {
  ::Roaring r;
  // The range excludes its end: n = 5 gives rows 0 to 4.
  r.addRange(0, n);
  return r;
}

TEST(LiveDocumentFrequency, AllAliveAnswersFromTheStoredCounts) {
  RegionBuilder b;
  b.row({{1, "t", 1}, {2, "t", 1}});
  b.row({{1, "t", 1}});
  b.row({{2, "t", 2}});
  b.row({{1, "u", 1}, {2, "u", 1}, {3, "u", 1}});
  b.row({{1, "u", 1}});
  const LexicalRegion region = b.build();
  const SegmentLiveRows live = live_rows(region, rows_below(5));
  // With no row deleted the counts in the region are already right, so there is nothing to cache.
  EXPECT_FALSE(live.df_cache);
  auto df = [&](const char* term, std::vector<uint16_t> fields) {
    return *segment_live_document_frequency(region, live, term, fields, nullptr);
  };
  EXPECT_EQ(df("t", {1}), 2u);
  // Field 1 has "t" in rows 0 and 1, field 2 in rows 0 and 2. Adding the two counts would give 4,
  // but row 0 counts once. Field 3, added in the next check, has no "t" and changes nothing.
  EXPECT_EQ(df("t", {1, 2}), 3u);
  EXPECT_EQ(df("t", {1, 2, 3}), 3u);
  EXPECT_EQ(df("u", {1, 2}), 2u);  // fields 1 and 2 of three: distinct rows
  EXPECT_EQ(df("v", {1}), 0u);
}

// "solo" in row 0, "pair" in rows 1 (fields 0 and 1) and 2, "other" in row
// 3; rows 1 and 3 alive, so "pair" is counted exactly, through the cache.
LexicalRegion solo_pair_other_region() {
  RegionBuilder b;
  b.row({{0, "solo", 1}});
  b.row({{0, "pair", 1}, {1, "pair", 1}});
  b.row({{0, "pair", 1}});
  b.row({{0, "other", 1}});
  return b.build();
}

::Roaring rows_one_and_three() {
  ::Roaring alive;
  alive.add(1);
  alive.add(3);
  return alive;
}

TEST(LiveDocumentFrequency, DeletedRowsCountNothing) {
  const LexicalRegion region = solo_pair_other_region();
  const ::Roaring alive = rows_one_and_three();
  const SegmentLiveRows live = live_rows(region, alive);
  ASSERT_TRUE(live.df_cache);
  const std::vector<uint16_t> f01 = {0, 1};
  // A term with a single posting is answered by asking whether its row is alive: row 0 is deleted,
  // row 3 is not.
  EXPECT_EQ(try_live_df_from_single_posting(region, "solo", f01, alive), std::optional<uint32_t>(0));
  EXPECT_EQ(try_live_df_from_single_posting(region, "other", f01, alive), std::optional<uint32_t>(1));
  // "pair" has several postings, so this shortcut gives no answer and the rows have to be counted.
  EXPECT_EQ(try_live_df_from_single_posting(region, "pair", f01, alive), std::nullopt);
  // Row 1 holds "pair" in both fields but counts once, and row 2 is deleted, so the result is 1.
  EXPECT_EQ(*segment_live_document_frequency(region, live, "pair", f01, nullptr), 1u);
  EXPECT_TRUE(live.df_cache->slots.size() == 1 && live.df_cache->slots[0].df == 1);
  EXPECT_EQ(*segment_live_document_frequency(region, live, "solo", f01, nullptr), 0u);
  EXPECT_EQ(live.df_cache->slots.size(), 1u);  // the single-posting path caches nothing
  EXPECT_EQ(live.alive_length_total, 3u);       // rows 1 (2 tokens) and 3 (1)
}

// A clock whose readings fault once `readings_left` has run down to 0.
class FaultingClock final : public Clock {
 public:
  // The time returned does not advance, so a deadline set later than it is not what ends the call;
  // the exception is.
  Instant now() const override {
    if (readings_left == 0) throw std::runtime_error("clock fault");
    --readings_left;
    return Instant{1, 0};
  }
  // Mutable because `now()` is const and still has to count down.
  mutable int readings_left = 1;
};

TEST(LiveDocumentFrequency, AFaultUnderTheCacheLockPoisonsThatCacheOnly) {
  const LexicalRegion region = solo_pair_other_region();
  const SegmentLiveRows live = live_rows(region, rows_one_and_three());
  ASSERT_TRUE(live.df_cache);
  const std::vector<uint16_t> f01 = {0, 1};
  // The check before the lock reads the clock once; the one under it faults.
  auto clock = std::make_shared<FaultingClock>();
  auto deadline = *create_deadline_token(100, 0, clock);
  // Set again just before the call, so that a reading taken while the token was created cannot
  // shift where the fault falls.
  clock->readings_left = 1;
  const QueryControl control{&deadline, nullptr};
  // The exception leaves the function while the cache lock is held, which is what marks the cache
  // as poisoned.
  EXPECT_THROW((void)segment_live_document_frequency(region, live, "pair", f01, &control), std::runtime_error);
  // This call has no deadline and reads no clock, so its failure comes from the state of the cache
  // alone. It is returned as an error and not thrown.
  auto poisoned = segment_live_document_frequency(region, live, "pair", f01, nullptr);
  ASSERT_FALSE(poisoned.ok());
  ASSERT_TRUE(poisoned.error().error);
  EXPECT_EQ(poisoned.error().error->message(), "live document frequency cache failed: poisoned cache lock");
  // Same region and same rows, but a cache of its own, so the count works.
  const SegmentLiveRows other = live_rows(region, rows_one_and_three());
  EXPECT_EQ(*segment_live_document_frequency(region, other, "pair", f01, nullptr), 1u);
}

TEST(LiveDocumentFrequency, TheCacheEvictsTheLeastRecentlyUsedKey) {
  RegionBuilder b;
  // Each term is in three rows, so the single-posting shortcut does not apply and each lookup goes
  // through the cache. Row 2 is deleted below, which makes each count 2.
  for (int r = 0; r < 3; ++r) {
    std::vector<std::tuple<uint16_t, std::string, uint32_t>> postings;
    for (int t = 0; t < 70; ++t) postings.emplace_back(0, "k" + std::to_string(t), 1);
    b.row(postings);
  }
  const LexicalRegion region = b.build();
  ::Roaring alive;
  alive.add(0);
  alive.add(1);
  const SegmentLiveRows live = live_rows(region, alive);
  const std::vector<uint16_t> f0 = {0};
  for (int t = 0; t < 64; ++t) ASSERT_EQ(*segment_live_document_frequency(region, live, "k" + std::to_string(t), f0, nullptr), 2u);
  EXPECT_EQ(live.df_cache->slots.size(), 64u);
  ASSERT_EQ(*segment_live_document_frequency(region, live, "k0", f0, nullptr), 2u);  // k0 is used again
  // The 65th key finds 64 slots taken and has to replace one of them.
  ASSERT_EQ(*segment_live_document_frequency(region, live, "k64", f0, nullptr), 2u);
  EXPECT_EQ(live.df_cache->slots.size(), 64u);
  auto holds = [&](const std::string& key) {
    // The two zero bytes are field number 0 behind the term. They keep "k1" from being found
    // inside "k10". The length is passed because a plain literal would end at its first zero byte.
    return live.df_cache->key_arena.find(key + std::string("\0\0", 2)) != std::string::npos;
  };
  EXPECT_TRUE(holds("k0"));
  EXPECT_FALSE(holds("k1"));  // the oldest unused key went
  EXPECT_TRUE(holds("k64"));
}

TEST(Bm25Executors, CorpusStatisticsErrorsAndTheExecutorChoice) {
  const LexicalTermQuery query{{"a"}, {{0, 1000}}};
  const LexicalRankingSources none{};
  // The missing documents are reported although no row sets are supplied either.
  auto empty = execute_bm25_topk_pruned(none, query, 10, kStrategyMaxScore, {}, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().error->message(),
            "corpus statistics unavailable: corpus statistics require at least one document");

  RegionBuilder b;
  // Two rows without tokens: the document count is fine, but the token total is 0 and gives no
  // average length to score with.
  b.row({});
  b.row({});
  auto region = std::make_shared<const LexicalRegion>(b.build());
  auto live = std::make_shared<const SegmentLiveRows>(live_rows(*region, rows_below(2)));
  std::vector<std::shared_ptr<const LexicalRegion>> regions{region};
  std::vector<std::shared_ptr<const SegmentLiveRows>> lives{live};
  auto tokenless = execute_bm25_topk_accumulated({regions, lives}, query, 10, std::vector<const ::Roaring*>{nullptr},
                                                 nullptr);
  ASSERT_FALSE(tokenless.ok());
  EXPECT_EQ(tokenless.error().error->message(),
            "corpus statistics unavailable: corpus statistics require at least one analyzed token");

  EXPECT_FALSE(prefer_pruned_executor(10'000, 10));   // 640 <= 10,000: accumulate
  EXPECT_FALSE(prefer_pruned_executor(640, 10));      // equal: accumulate
  EXPECT_TRUE(prefer_pruned_executor(639, 10));
  // 64 x 2^60 is 2^66, which would wrap to 0 and choose accumulation. Held at the 64-bit maximum
  // it is still above the first argument, so pruning is chosen.
  EXPECT_TRUE(prefer_pruned_executor(UINT64_MAX - 1, uint64_t{1} << 60));  // 64 x S saturates
  // The choice changes between three and four terms.
  EXPECT_EQ(preferred_strategy(3), kStrategyMaxScore);
  EXPECT_EQ(preferred_strategy(4), kStrategyBlockMaxWand);
}

TEST(Bm25Executors, SelectedRowSetsMustMatchTheSources) {
  auto region = std::make_shared<const LexicalRegion>(even_rows_region());
  auto live = std::make_shared<const SegmentLiveRows>(live_rows(*region, rows_below(300)));
  std::vector<std::shared_ptr<const LexicalRegion>> regions{region};
  std::vector<std::shared_ptr<const SegmentLiveRows>> lives{live};
  const LexicalTermQuery query{{"a"}, {{0, 1000}}};
  // One source but no entry for it. A null entry would be accepted as "all alive rows"; a list of
  // the wrong length is not, and the error arrives in `filter`, not in `error`.
  auto few = execute_bm25_topk_pruned({regions, lives}, query, 10, kStrategyMaxScore, {}, nullptr);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().filter->message(), "lexical filter supplied 0 segment bitmaps, expected 1");
  // The accumulated executor checks each source's candidate rows as it
  // reaches the source, as live rows of that segment.
  ::Roaring outside;
  // The region's rows are 0 to 299, so 300 is the first one outside.
  outside.add(300);
  auto beyond = execute_bm25_topk_accumulated({regions, lives}, query, 10, std::vector<const ::Roaring*>{&outside},
                                              nullptr);
  ASSERT_FALSE(beyond.ok());
  ASSERT_TRUE(beyond.error().error);
  EXPECT_EQ(beyond.error().error->message(), "live lexical row 300 is outside segment 0 row count 300");
}

TEST(PreparedLexicalStatistics, MatchTheExecutorsStatistics) {
  auto region = std::make_shared<const LexicalRegion>(even_rows_region());
  ::Roaring alive = rows_below(300);
  // Deleting a row that holds "a" makes the expected counts differ from those stored in the
  // region.
  alive.remove(0);
  auto live = std::make_shared<const SegmentLiveRows>(live_rows(*region, alive));
  std::vector<std::shared_ptr<const LexicalRegion>> regions{region};
  std::vector<std::shared_ptr<const SegmentLiveRows>> lives{live};
  const LexicalTermQuery query{{"a", "zz", "b"}, {{0, 1000}, {1, 500}}};
  StopCountdown countdown;
  // The sum is 200: 60 for each of three terms, 8 for each of two weights, and 4, as many as "a",
  // "zz" and "b" have characters.
  EXPECT_EQ(**estimate_lexical_preparation_bytes(query, countdown), 4u + 3 * 60 + 2 * 8);
  auto prepared = prepare_lexical_statistics({regions, lives}, query, nullptr);
  ASSERT_TRUE(prepared.ok());
  // "a" has 150 postings less the deleted row 0, and "b" has all its 150. The unknown "zz" keeps
  // its place with 0, so the positions still match the query's terms.
  EXPECT_EQ(prepared->document_frequencies, (std::vector<uint32_t>{149, 0, 150}));
  EXPECT_EQ(prepared->document_count, 299u);
  ASSERT_EQ(prepared->term_params.size(), 3u);
  // Compared exactly: the prepared values must come from the same formula and the same alive
  // count, 299, that direct scoring uses.
  EXPECT_EQ(prepared->term_params[0].idf, bm25_idf(299, 149));
  EXPECT_EQ(prepared->term_params[2].avgdl, double(prepared->length_total) / 299.0);
  EXPECT_EQ(*compute_weighted_row_length(*region, 2, query.field_weights, countdown), 3u);  // "a" x 3 at 1000

  const LexicalRankingSources none{};
  auto empty = prepare_lexical_statistics(none, query, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().error->message(),
            "corpus statistics unavailable: corpus statistics require at least one document");
}

}  // namespace
}  // namespace qe
