/*
 * Tests phrase matching at two levels: a verifier prepared over whole regions and asked about
 * single rows, and the alignment function that finds the cheapest placement of the terms from
 * their position lists. The verifier tests build small regions from text, prepare once, then match
 * row by row while watching the memory charged to an accountant. Damaged copies of a region show
 * which faults preparation reports and which surface only when a row is matched. The alignment
 * tests compare results with a slow reference and then with large lists whose answers can be
 * worked out by hand.
 */
#include "fts/phrase_verifier.h"

#include <gtest/gtest.h>

#include <random>

#include "fts/phrase_alignment.h"
#include "lexical_corpus_fixture.h"

namespace qe {
namespace {

using test::build_region;

LexicalQueryTerm phrase(std::vector<std::string> terms, uint32_t slop, uint16_t field = 0) {
  LexicalQueryTerm q;
  q.form = LexicalQueryTerm::Form::Phrase;
  q.terms = std::move(terms);
  q.slop = slop;
  q.field = field;
  return q;
}

// Holds one accountant per test, shared by every verifier that test prepares. The exact
// comparisons of the temporary count therefore also require that a verifier gives back its charge
// when it is destroyed.
class Phrase : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryAccountant> accountant_ = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);

  uint64_t temporary() const {
    return accountant_->read_counters()->component_bytes[static_cast<size_t>(MemoryComponent::Temporary)];
  }
  // The rows of the region where the phrase matches.
  std::vector<uint32_t> matches(const LexicalRegion& region, const LexicalQueryTerm& q) {
    // The verifier takes shared regions, so the caller's region is copied into one that lives
    // until the end of this call.
    const std::shared_ptr<const LexicalRegion> sources[] = {std::make_shared<const LexicalRegion>(region)};
    auto verifier = prepare_phrase_verifier(sources, &q, accountant_, nullptr);
    EXPECT_TRUE(verifier.ok()) << verifier.error().message();
    std::vector<uint32_t> rows;
    for (uint32_t row = 0; row < region.row_count; ++row) {
      auto m = match_phrase_in_row(*verifier, 0, row, nullptr);
      EXPECT_TRUE(m.ok()) << m.error().message();
      if (*m) rows.push_back(row);
      // Whatever a match borrows for its work must be returned before it ends, leaving only what
      // preparation charged.
      EXPECT_EQ(temporary(), verifier->base_bytes());
    }
    return rows;
  }
};

TEST_F(Phrase, SlopAndAlignmentTable) {
  const LexicalRegion region = build_region({
      {{0, "_ _ _ _ new york"}},      // 0
      {{0, "_ _ _ _ york new"}},      // 1
      {{0, "_ _ _ _ new _ york"}},    // 2
      {{0, "a b a"}},                 // 3
      {{0, "a"}},                     // 4
      {{1, "new york"}},              // 5: another field
      {{0, "york _ new york"}},       // 6
  });
  // A match needs the terms in order, each at or after the one before, with total displacement
  // within the slop. Term i costs the distance between its offset from the first term and i. In
  // row 2 york stands two after new, so it costs |2 - 1| = 1 and matches from slop 1. A position
  // may serve twice: in row 4 the single a stands for both terms at cost |0 - 1| = 1. A phrase
  // without terms matches nothing.
  struct Case {
    std::vector<std::string> terms;
    uint32_t slop;
    std::vector<uint32_t> rows;
  } cases[] = {
      {{"new", "york"}, 0, {0, 6}},
      {{"new", "york"}, 1, {0, 2, 6}},
      {{"york", "new"}, 0, {1}},
      {{"york", "new"}, 5, {1, 6}},  // reversed order only where york precedes new
      {{"a", "b", "a"}, 0, {3}},
      {{"a", "a"}, 0, {3}},          // a at 0 and 2: displacement 1 > 0? see below
      {{"a", "a"}, 1, {3, 4}},
      {{"b"}, 0, {3}},
      {{}, 9, {}},
      {{"new", "absent"}, 9, {}},
  };
  // (a, a) on "a b a": a at 0 then a at 2 is displacement 1, a at 0 twice is
  // displacement 1, so slop 0 does not match it.
  cases[5].rows = {};
  for (const Case& c : cases) {
    std::string name;
    for (const auto& t : c.terms) name += t + " ";
    EXPECT_EQ(matches(region, phrase(c.terms, c.slop)), c.rows) << name << "slop " << c.slop;
  }
  // The field is part of the query: row 5 has the same words in field 1 and is absent from all the
  // field 0 results above.
  EXPECT_EQ(matches(region, phrase({"new", "york"}, 0, 1)), (std::vector<uint32_t>{5}));
}

TEST_F(Phrase, NonPhraseQueriesMatchEveryRowAndChargeNothing) {
  const LexicalRegion region = build_region({{{0, "x"}}});
  const std::shared_ptr<const LexicalRegion> sources[] = {std::make_shared<const LexicalRegion>(region)};
  LexicalQueryTerm terms;
  terms.terms = {"x"};
  // A missing query and one whose form is left at its default are both treated as having no phrase
  // to check.
  const LexicalQueryTerm* queries[] = {nullptr, &terms};
  for (const LexicalQueryTerm* q : queries) {
    auto verifier = prepare_phrase_verifier(sources, q, accountant_, nullptr);
    ASSERT_TRUE(verifier.ok());
    EXPECT_TRUE(verifier->absent());
    // Source 7 and row 7 do not exist here, which shows that an absent verifier answers before it
    // looks at either index.
    EXPECT_TRUE(*match_phrase_in_row(*verifier, 7, 7, nullptr));
    EXPECT_EQ(temporary(), 0u);
  }
}

TEST_F(Phrase, ChargesAndCandidatesOutsideTheSegment) {
  const LexicalRegion region = build_region({{{0, "new york"}}, {{0, "york"}}});
  const auto shared = std::make_shared<const LexicalRegion>(region);
  // The same region is listed twice, yet each listing is charged as a source of its own.
  const std::shared_ptr<const LexicalRegion> sources[] = {shared, shared};
  const LexicalQueryTerm q = phrase({"new", "york", "gone"}, 0);
  auto verifier = prepare_phrase_verifier(sources, &q, accountant_, nullptr);
  ASSERT_TRUE(verifier.ok());
  // Two sources of 56, six (source, term) pairs of 88, and one block for each
  // of the four lists found.
  EXPECT_EQ(verifier->base_bytes(), 2 * 56 + 6 * 88 + 4 * 32);
  EXPECT_EQ(temporary(), verifier->base_bytes());
  const char* outside =
      "segment postings region is invalid: sealed lexical geometry: phrase candidate is outside its pinned segment";
  // Valid sources are 0 and 1 and so are valid rows; one call goes past each range, and both give
  // an error instead of a plain non-match.
  EXPECT_EQ(match_phrase_in_row(*verifier, 2, 0, nullptr).error().message(), outside);
  EXPECT_EQ(match_phrase_in_row(*verifier, 0, 2, nullptr).error().message(), outside);
  // This row holds "new york" but not the third term, so it is a valid candidate that does not
  // match.
  EXPECT_FALSE(*match_phrase_in_row(*verifier, 1, 0, nullptr));

  auto small = MemoryAccountant::create(100, kUnlimitedBudget);
  auto refused = prepare_phrase_verifier(sources, &q, small, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "store temporary allocation needs 768 bytes, budget is 100 bytes");
}

// Offset of entry `term`'s stream in the region's postings, and its decoded
// header and slices.
struct StreamAt {
  // The decoded slices point into the region's own postings, so this is usable only while that
  // region lives and its postings are not reallocated.
  size_t start = 0;
  DecodedPostingStream decoded;
  // Pass the region the stream was decoded from, since subtracting pointers into different buffers
  // has no meaning.
  size_t offset_of(ByteView slice, const LexicalRegion& region) const {
    return static_cast<size_t>(slice.data() - region.postings.data());
  }
};
StreamAt stream_of(const LexicalRegion& region, std::string_view term) {
  const auto [first, end] = find_term_entry_range(region, term);
  EXPECT_LT(first, end);
  StreamAt at;
  // The entry records where the block table begins, and the 16-byte header lies directly before
  // it.
  at.start = region.entries[first].block_table_start - 16;
  auto bytes = locate_posting_list(region, first);
  // The result is read without a check, so the stream must still be intact: each damage function
  // calls this before it writes.
  at.decoded = *decode_qpst_stream(*bytes);
  return at;
}

TEST_F(Phrase, StreamFaults) {
  const LexicalRegion clean = build_region({{{0, "x y y"}}, {{0, "x y"}}});
  const LexicalQueryTerm q = phrase({"x", "y"}, 3);
  // at_check tells where the fault must show: false when preparing the verifier fails, true when
  // preparation succeeds and matching row 0 fails.
  struct Case {
    const char* name;
    std::function<void(LexicalRegion&)> damage;
    bool at_check;
    const char* message;
  };
  // Header offsets count from the stream start: magic at 0, version at 4, block size at 6,
  // postings count at 8. The first block entry follows at 16, with its document width 22 bytes in.
  // For the underflow case, a table start of 3 leaves no room for the 16 header bytes before it.
  const Case cases[] = {
      {"magic", [](LexicalRegion& r) { r.postings[stream_of(r, "y").start] = 'X'; }, false,
       "posting stream magic did not match"},
      {"version", [](LexicalRegion& r) { r.postings[stream_of(r, "y").start + 4] = 9; }, false,
       "posting stream version 9 is not readable"},
      {"block size", [](LexicalRegion& r) { auto s = stream_of(r, "y").start; r.postings[s + 6] = r.postings[s + 7] = 0; },
       false, "posting block size was zero"},
      {"count", [](LexicalRegion& r) { r.postings[stream_of(r, "y").start + 8] = 3; }, false,
       "header declares 3 postings, blocks describe 2"},
      {"width", [](LexicalRegion& r) { r.postings[stream_of(r, "y").start + 16 + 22] = 33; }, false,
       "declared bit width 33 exceeds 32"},
      {"underflow", [](LexicalRegion& r) { r.entries.back().block_table_start = 3; }, false,
       "posting header start underflows"},
      {"zero tf",
       [](LexicalRegion& r) {
         const StreamAt at = stream_of(r, "x");
         // Row 0 holds x once, and its frequency is the first value packed in this stream.
         r.postings[at.offset_of(at.decoded.tf_stream, r)] = 0;
       },
       true, "a posting had a zero term frequency"},
      {"zero position gap",
       [](LexicalRegion& r) {
         const StreamAt at = stream_of(r, "y");
         // Row 0 holds y at 1 and 2: the second value is the gap 1.
         const PostingBlockEntry& b = at.decoded.blocks[0];
         // position_offset is relative to the position stream, so the stream's own place in the
         // postings is added.
         const size_t base = at.offset_of(at.decoded.position_stream, r) + b.position_offset;
         const uint64_t bit = uint64_t{b.position_width} * 1;
         // Values are packed low bit first, so with width w the second value fills bits w to 2w -
         // 1. Clearing just those makes the gap zero and leaves its neighbours alone.
         for (uint64_t k = bit; k < bit + b.position_width; ++k) r.postings[base + k / 8] &= ~(1u << (k % 8));
       },
       true, "positions are not ascending at 1"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so faults do not add up.
    LexicalRegion region = clean;
    c.damage(region);
    const std::shared_ptr<const LexicalRegion> sources[] = {std::make_shared<const LexicalRegion>(region)};
    auto verifier = prepare_phrase_verifier(sources, &q, accountant_, nullptr);
    std::string message;
    if (!c.at_check) {
      ASSERT_FALSE(verifier.ok()) << c.name;
      message = verifier.error().message();
    } else {
      ASSERT_TRUE(verifier.ok()) << c.name << ": " << verifier.error().message();
      auto m = match_phrase_in_row(*verifier, 0, 0, nullptr);
      ASSERT_FALSE(m.ok()) << c.name;
      message = m.error().message();
      // A match that fails must also return its working memory.
      EXPECT_EQ(temporary(), verifier->base_bytes()) << c.name;
    }
    // Only the end and the common beginning are compared; the wording between them is left open.
    EXPECT_TRUE(message.ends_with(c.message)) << c.name << ": " << message;
    EXPECT_TRUE(message.starts_with("segment postings region is invalid: sealed lexical ")) << message;
  }
}

// The alignment as first described: for every start, every candidate looks
// at every pair of the previous term.
std::optional<uint32_t> reference_alignment(const std::vector<std::vector<uint32_t>>& lists) {
  const size_t n = lists.size();
  if (n == 0) return std::nullopt;
  for (const auto& l : lists)
    if (l.empty()) return std::nullopt;
  if (n == 1) return 0;
  std::optional<uint32_t> best;
  for (uint32_t s : lists[0]) {
    // Each pair is a position of the latest term and the cheapest cost of reaching it from start
    // s.
    std::vector<std::pair<uint32_t, uint32_t>> current{{s, 0}};
    for (size_t i = 1; i < n && !current.empty(); ++i) {
      std::vector<std::pair<uint32_t, uint32_t>> next;
      for (uint32_t l : lists[i]) {
        std::optional<uint32_t> c;
        for (auto [q, cost] : current)
          if (q <= l) c = c ? std::min(*c, cost) : cost;
        // A candidate with no earlier position at or before it cannot continue a placement from
        // this start.
        if (!c) continue;
        const int64_t d = l > s ? int64_t{l} - s : 0;
        // With s = 4, i = 1 and l = 6 the offset is 2, which adds |2 - 1| = 1.
        next.emplace_back(l, *c + static_cast<uint32_t>(std::llabs(d - static_cast<int64_t>(i))));
      }
      current = std::move(next);
    }
    // No placement begins at this start, but a different one may still succeed.
    if (current.empty()) continue;
    uint32_t c = UINT32_MAX;
    for (auto [q, cost] : current) c = std::min(c, cost);
    best = best ? std::min(*best, c) : c;
  }
  return best;
}

TEST(PhraseAlignment, RunningMinimumWalkAgreesWithTheFullComparison) {
  // Short lists, then longer and denser ones with more terms, where most
  // candidates are skipped.
  struct Shape {
    size_t max_terms, max_count;
    uint32_t max_gap;
  };
  for (const Shape shape : {Shape{5, 6, 4}, Shape{7, 40, 3}}) {
    std::mt19937 rng(29);
    for (int round = 0; round < 2000; ++round) {
      // The remainder can be 0, so rounds without terms occur, and the list length below can be 0
      // as well. Both must give no alignment.
      const size_t n = rng() % shape.max_terms;
      std::vector<std::vector<uint32_t>> lists(n);
      for (auto& l : lists) {
        const size_t count = rng() % shape.max_count;
        uint32_t at = rng() % 4;
        for (size_t k = 0; k < count; ++k) {
          l.push_back(at);
          // Adding at least 1 keeps each list strictly ascending, as positions in a row are.
          at += 1 + rng() % shape.max_gap;
        }
      }
      StopCountdown countdown;
      auto got = align_phrase_positions(lists, countdown);
      ASSERT_TRUE(got.ok());
      // The seed is fixed, so the shape and round in the message are enough to reproduce a
      // failure.
      ASSERT_EQ(*got, reference_alignment(lists)) << "shape " << shape.max_count << " round " << round;
    }
  }
}

// A row holding the phrase terms hundreds of thousands of times: comparing
// every start with every later position would take minutes.
TEST(PhraseAlignment, ARowWithManyPositionsOfEachTermIsAlignedQuickly) {
  constexpr uint32_t m = 200000;
  std::vector<uint32_t> evens, after, all;
  // evens runs from 0 to 399998 and after from 400000 to 799998, so the lists interleave nowhere
  // and the closest pair is 2 apart.
  for (uint32_t i = 0; i < m; ++i) {
    evens.push_back(2 * i);
    after.push_back(2 * m + 2 * i);
    all.push_back(i);
  }
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> lists;
    std::optional<uint32_t> expected;
  };
  // In the last case the second term reuses 399998 at cost |0 - 1| = 1, and the third at 400000
  // costs |2 - 2| = 0, for a total of 1. Using 399996 and then 399998 would cost 1 + 2 = 3.
  const Case cases[] = {
      {"every first term before every second", {evens, after}, 1},  // 2m - 2 and 2m
      {"the second term never follows", {after, evens}, std::nullopt},
      {"one term repeated", {all, all}, 0},
      {"three terms, the last far away", {evens, evens, after}, 1},  // 2m - 2 twice, then 2m
  };
  for (const Case& c : cases) {
    StopCountdown countdown;
    // No time limit is asserted, so a walk that compares all pairs, 4 * 10^10 for two lists, would
    // show only as a very long run.
    auto got = align_phrase_positions(c.lists, countdown);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qe
