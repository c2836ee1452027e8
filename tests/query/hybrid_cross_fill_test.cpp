// Cross-fill over one sealed F32 segment: text hits the vector leg did not
// rank get exact distances from the stored rows, vector candidates the text
// leg did not rank get the scorer's BM25 scores, and scores computed while a
// larger window may follow are cached and not computed again.
#include "query/hybrid_cross_fill.h"

#include <gtest/gtest.h>

#include "../segment/sealed_segment_fixture.h"
#include "vector_search_support.h"

namespace qe {
namespace {

using namespace vector_search_testing;

constexpr uint32_t kDims = 8;
// Valid rows are 0 to 39, so kRows itself serves as the first row outside the segment in the
// refusal test.
constexpr uint32_t kRows = 40;

// The document id depends on the row's low byte alone, so rows 256 apart share it: 299 and 43 get
// the same id. Keys in the cache test stay distinct because they also hold the row number.
DocumentVersion version_of(uint32_t row) {
  DocumentVersion v;
  v.doc_id[15] = static_cast<uint8_t>(row);
  v.revision = 1;
  return v;
}

// Rounds borrow the scorer, cache, buffers and byte count of this fixture by pointer. State
// therefore carries over between rounds of one test, which is how a second round finds the scores
// that the first one kept.
class CrossFill : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_ = spread_norm_vectors(kRows, kDims, 7);
    query_.assign(vectors_.begin(), vectors_.begin() + kDims);
    // Moves the query off row 0, which it was copied from: eight differences of about 0.5 give a
    // squared distance near 2 instead of 0.
    for (float& x : query_) x += 0.5f;
    segment_ = write_scheme_segment(dir_.path(), make_segment_id(3), vectors_, kDims, QuantizationScheme::F32);
    ASSERT_NE(segment_, nullptr);
    snapshot_ = make_snapshot({segment_});
    scorer_ = [this](std::span<const RoutingKey> keys) -> Result<CrossLexicalScores, HybridQueryError> {
      CrossLexicalScores out;
      for (const RoutingKey& k : keys) {
        // Noting the row of each key lets a test tell a computed score from one taken out of the
        // cache.
        scored_rows_.push_back(k.row);
        out.scores.push_back(k.row % 3 == 0 ? 0.0 : 0.5);
      }
      // Fixed, distinct numbers, so that a test can see the counters arrive unchanged and in
      // order.
      out.counters = {1, 2, 3, 4};
      return out;
    };
  }

  float distance(uint32_t row) const {
    // Narrowed to float on purpose: the filled distances are f32 values widened to double, and the
    // tests compare them for exact equality.
    return static_cast<float>(squared_distance(vectors_.data() + size_t{row} * kDims, query_.data(), kDims));
  }
  // The score is the negated distance, so higher means nearer. The filled vector list carries the
  // positive distance instead, which is why the tests compare it with distance() without a sign.
  GlobalVectorCandidate vector_candidate(uint32_t row) const {
    return GlobalVectorCandidate{version_of(row), row, segment_->meta.id, -distance(row), true};
  }
  static HybridTextHit text_hit(uint32_t row, double score) { return HybridTextHit{version_of(row), 0, row, score}; }

  // Tests change single fields of the returned round when they need their own snapshot,
  // accountant, cache or buffers.
  CrossFillRound round(const std::vector<GlobalVectorCandidate>& v, const std::vector<HybridTextHit>& t, uint64_t w) {
    CrossFillRound r;
    r.snapshot = snapshot_.get();
    r.lexical_sources = pins_;
    r.query = query_;
    r.vector_candidates = v;
    r.text_hits = t;
    r.window = w;
    r.distance_ceiling = 1e9;
    r.scorer = &scorer_;
    r.cache = &cache_;
    r.buffers = &buffers_;
    r.accountant = accountant();
    r.temporary = &temporary_;
    return r;
  }

  ScratchDirectory dir_;
  std::vector<float> vectors_, query_;
  std::shared_ptr<SealedSegment> segment_;
  StoreSnapshotRef snapshot_;
  // There is one lexical source, so 0 is the only ordinal a text hit can name.
  std::vector<LexicalSourcePin> pins_{LexicalSourcePin{LexicalSourcePin::kSealed, 0}};
  LexicalCrossScorer scorer_;
  std::vector<uint32_t> scored_rows_;
  CrossScoreCache cache_{accountant()};
  CrossFillBuffers buffers_;
  TemporaryByteCount temporary_;
};

TEST_F(CrossFill, SameWindowsComputeNothing) {
  const std::vector<GlobalVectorCandidate> v{vector_candidate(1), vector_candidate(2)};
  const std::vector<HybridTextHit> t{text_hit(2, 3.0), text_hit(1, 1.0)};
  // Both legs found rows 1 and 2, in opposite order, so neither list has a gap to fill and nothing
  // is worth caching.
  auto filled = cross_fill_hybrid_candidates(round(v, t, 10));
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_EQ(filled->vector_list.size(), 2u);
  EXPECT_EQ(filled->lexical_list.size(), 2u);
  EXPECT_EQ(filled->distances_computed, 0u);
  EXPECT_TRUE(scored_rows_.empty());
  EXPECT_EQ(cache_.size(), 0u);
  // Two candidates do not fill a window of 10, so the leg counts as exhaustive. The next test
  // overfills the window and gets a bound on unseen rows instead.
  EXPECT_EQ(filled->vector_extremes.tag, LegExtremes::Tag::Exhaustive);
  EXPECT_EQ(filled->lexical_extremes.high, 3.0);
}

TEST_F(CrossFill, EachLegScoresWhatOnlyTheOtherFound) {
  const std::vector<GlobalVectorCandidate> v{vector_candidate(4), vector_candidate(5), vector_candidate(6)};
  const std::vector<HybridTextHit> t{text_hit(9, 2.0), text_hit(4, 1.5), text_hit(10, 1.0)};
  auto filled = cross_fill_hybrid_candidates(round(v, t, 2));  // both legs returned more than W
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  // The vector list: window rows 4, 5 and the text-only row 9 with its
  // exact f32 distance, in distance order.
  ASSERT_EQ(filled->vector_list.size(), 3u);
  bool saw9 = false;
  for (const HybridCandidate& c : filled->vector_list) {
    if (c.doc_id == version_of(9).doc_id) {
      EXPECT_EQ(c.score, static_cast<double>(distance(9)));
      saw9 = true;
    }
  }
  EXPECT_TRUE(saw9);
  EXPECT_EQ(filled->distances_computed, 1u);
  EXPECT_EQ(filled->vector_extremes.tag, LegExtremes::Tag::UnseenBound);
  // Row 6 lies past the window of 2, so it is not in the list itself but supplies the bound. On
  // the text side the hit on row 10, with score 1.0, plays the same part.
  EXPECT_EQ(filled->vector_extremes.unseen, static_cast<double>(distance(6)));
  // The lexical list: window hits 9, 4 and the vector-only row 5 scored once.
  EXPECT_EQ(scored_rows_, std::vector<uint32_t>{5});
  ASSERT_EQ(filled->lexical_list.size(), 3u);
  EXPECT_EQ(filled->lexical_extremes.tag, LegExtremes::Tag::UnseenBound);
  EXPECT_EQ(filled->lexical_extremes.unseen, 1.0);
  EXPECT_EQ(filled->scoring_counters, (std::array<uint64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(cache_.size(), 2u);  // one distance, one BM25 score

  // A later round with a larger window takes both from the cache.
  scored_rows_.clear();
  // The round is repeated unchanged; scored_rows_ was emptied but cache_ still holds its two
  // entries, so any new work would show here.
  auto again = cross_fill_hybrid_candidates(round(v, t, 2));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->distances_computed, 0u);
  EXPECT_TRUE(scored_rows_.empty());
}

TEST_F(CrossFill, CachedAndNewBm25ScoresLandOnTheirCandidates) {
  // Gives each row its own score, so a score placed on the wrong candidate would be noticed; the
  // fixture's scorer returns the same 0.5 for rows 5 and 7.
  scorer_ = [this](std::span<const RoutingKey> keys) -> Result<CrossLexicalScores, HybridQueryError> {
    CrossLexicalScores out;
    for (const RoutingKey& k : keys) {
      scored_rows_.push_back(k.row);
      out.scores.push_back(0.1 * k.row);
    }
    return out;
  };
  // Row 6 stands before row 5 on purpose. A window of 2 covers rows 4 and 6, and row 4 has a text
  // score, so row 6 alone is scored; a window of 4 adds rows 5 and 7 and still leaves out row 8.
  const std::vector<GlobalVectorCandidate> v{vector_candidate(4), vector_candidate(6), vector_candidate(5),
                                             vector_candidate(7), vector_candidate(8)};
  const std::vector<HybridTextHit> t{text_hit(9, 2.0), text_hit(4, 1.5), text_hit(10, 1.0)};
  ASSERT_TRUE(cross_fill_hybrid_candidates(round(v, t, 2)).ok());  // scores row 6 and keeps it
  EXPECT_EQ(scored_rows_, std::vector<uint32_t>{6});

  // The larger window finds row 6 cached between rows 5 and 7 to score.
  scored_rows_.clear();
  auto filled = cross_fill_hybrid_candidates(round(v, t, 4));
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_EQ(scored_rows_, (std::vector<uint32_t>{5, 7}));
  // The list runs from the highest score down, so the cached 0.6 of row 6 has to fall between the
  // two new scores, 0.7 for row 7 and 0.5 for row 5. The products are written as in the scorer,
  // which makes exact comparison of doubles possible.
  const std::vector<std::pair<uint32_t, double>> expected{{9, 2.0}, {4, 1.5}, {10, 1.0},
                                                          {7, 0.1 * 7}, {6, 0.1 * 6}, {5, 0.1 * 5}};
  ASSERT_EQ(filled->lexical_list.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(filled->lexical_list[i].doc_id, version_of(expected[i].first).doc_id) << i;
    EXPECT_EQ(filled->lexical_list[i].score, expected[i].second) << i;
  }
}

TEST_F(CrossFill, EqualDistancesKeepTheVectorWindowFirst) {
  // Row 8 is the text hit and its stored vector equals row 4's distance.
  GlobalVectorCandidate c = vector_candidate(4);
  // Row 4's candidate takes over row 8's distance, so its ranked score ties exactly with the
  // distance computed for the text hit.
  c.score = -distance(8);
  const std::vector<GlobalVectorCandidate> v{c};
  const std::vector<HybridTextHit> t{text_hit(8, 1.0)};
  auto filled = cross_fill_hybrid_candidates(round(v, t, 5));
  ASSERT_TRUE(filled.ok());
  ASSERT_EQ(filled->vector_list.size(), 2u);
  EXPECT_EQ(filled->vector_list[0].doc_id, version_of(4).doc_id);
  EXPECT_EQ(filled->vector_list[1].doc_id, version_of(8).doc_id);
}

// Keys that differ in one part only are different keys; each entry becomes
// visible at the check after its push, also across the index's growth.
TEST_F(CrossFill, CacheFindsEachKeyAndPolicyItKept) {
  // Bit 1 sets the segment, bit 2 the version at revision 1 and bit 4 the version at revision 2.
  // Bit 4 is applied last and wins, so variant 6 is revision 2 without a segment, and variant 5 is
  // revision 2 with one.
  const auto key = [](uint32_t row, int variant) {
    RoutingKey k{std::nullopt, row, std::nullopt};
    if (variant & 1) k.segment = make_segment_id(3);
    if (variant & 2) k.version = version_of(row);
    if (variant & 4) k.version = DocumentVersion{version_of(row).doc_id, 2};
    return k;
  };
  // Each of the 300 rows pushes six entries, five for Bm25 and one for SquaredDistance, which
  // makes 1800 and stays under the 3000 asked for.
  ASSERT_TRUE(cache_.grow(3000).ok());
  for (uint32_t row = 0; row < 300; ++row)
    for (int variant : {0, 1, 2, 3, 6}) {
      // Variants stay below 10, so no two Bm25 entries share a value: row 12 with variant 3 gives
      // 123. The distance entry for the same key is negated, so a mix-up of policies would show as
      // well.
      const double score = row * 10 + variant;
      ASSERT_TRUE(cache_.push({key(row, variant), ScorePolicy::Bm25, score}).ok());
      if (variant == 3) {
        ASSERT_TRUE(cache_.push({key(row, variant), ScorePolicy::SquaredDistance, -score}).ok());
      }
      EXPECT_FALSE(cache_.lookup(key(row, variant), ScorePolicy::Bm25)) << "visible before its check";
      // Runs after the last variant of rows 99, 199 and 299, so entries become visible in three
      // batches of 600. The last batch ends with the last row, which leaves nothing pending for
      // the lookups below.
      if (row % 100 == 99 && variant == 6) {
        ASSERT_TRUE(cache_.check().ok());
      }
    }
  for (uint32_t row = 0; row < 300; ++row) {
    for (int variant : {0, 1, 2, 3, 6}) EXPECT_EQ(cache_.lookup(key(row, variant), ScorePolicy::Bm25), row * 10 + variant);
    EXPECT_EQ(cache_.lookup(key(row, 3), ScorePolicy::SquaredDistance), -(row * 10 + 3.0));
    EXPECT_FALSE(cache_.lookup(key(row, 0), ScorePolicy::SquaredDistance));
    // Variant 5 was not pushed, although its segment occurs in variants 1 and 3 and its revision
    // in variant 6; matching parts of different entries must not add up to a hit.
    EXPECT_FALSE(cache_.lookup(key(row, 5), ScorePolicy::Bm25));
  }
  EXPECT_FALSE(cache_.lookup(key(300, 0), ScorePolicy::Bm25));
}

TEST_F(CrossFill, Refusals) {
  const std::vector<GlobalVectorCandidate> none;
  {
    // Ordinal 7 points past the single entry in pins_.
    const std::vector<HybridTextHit> t{HybridTextHit{version_of(1), 7, 1, 1.0}};
    auto filled = cross_fill_hybrid_candidates(round(none, t, 5));
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().message(), "Lexical leg failed (Invariant): hybrid lexical source ordinal is absent");
  }
  {
    const std::vector<HybridTextHit> t{text_hit(kRows, 1.0)};
    auto filled = cross_fill_hybrid_candidates(round(none, t, 5));
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().detail(), "hybrid cross-fill row is outside its segment");
  }
  {
    const std::vector<GlobalVectorCandidate> v{vector_candidate(1)};
    CrossFillRound r = round(v, {}, 5);
    r.distance_ceiling.reset();
    auto filled = cross_fill_hybrid_candidates(r);
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().detail(), "bounded hybrid vector leg did not report the farthest alive row");
  }
  {
    // The snippet driver refuses one document under two revisions.
    const std::vector<GlobalVectorCandidate> v{vector_candidate(1)};
    HybridTextHit other = text_hit(2, 1.0);
    // The hit now names row 1's document at revision 2, while the vector candidate names it at
    // revision 1.
    other.version = DocumentVersion{version_of(1).doc_id, 2};
    const std::vector<HybridTextHit> t{other};
    CrossFillRound r = round(v, t, 5);
    r.check_document_versions = true;
    auto filled = cross_fill_hybrid_candidates(r);
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().detail(), "hybrid document key names conflicting ranked source versions");
    // The same round succeeds with the check off, which shows that the flag alone causes the
    // refusal.
    r.check_document_versions = false;
    EXPECT_TRUE(cross_fill_hybrid_candidates(r).ok());
  }
  {
    // Buffers the temporary budget cannot hold are refused before any of
    // them grows: routing lists 4 × 2 entries of 80 bytes, candidate lists
    // 2 × 4 entries of 48 bytes.
    const std::vector<GlobalVectorCandidate> v{vector_candidate(1), vector_candidate(2)};
    // The legs share no row, so each filled list needs room for 2 + 2 = 4 candidates.
    const std::vector<HybridTextHit> t{text_hit(3, 2.0), text_hit(4, 1.0)};
    CrossFillBuffers buffers;
    TemporaryByteCount temporary;
    CrossFillRound r = round(v, t, 5);
    r.accountant = MemoryAccountant::create(kUnlimitedBudget, 1000);
    r.buffers = &buffers;
    r.temporary = &temporary;
    auto filled = cross_fill_hybrid_candidates(r);
    ASSERT_FALSE(filled.ok());
    // The routing lists need 640 bytes and the candidate lists 384. The sum, 1024, is refused as a
    // whole, although either part would fit in 1000.
    EXPECT_EQ(filled.error().detail(), "store temporary allocation needs 1024 bytes, budget is 1000 bytes");
    EXPECT_EQ(buffers.vector_window.capacity() + buffers.text_window.capacity() + buffers.needs_score.capacity() +
                  buffers.to_score.capacity(),
              0u);
    EXPECT_EQ(temporary.peak, 0u);
    CrossFillBuffers enough;
    // A budget of exactly the needed size is enough: the limit is inclusive.
    r.accountant = MemoryAccountant::create(kUnlimitedBudget, 1024);
    r.buffers = &enough;
    ASSERT_TRUE(cross_fill_hybrid_candidates(r).ok());
    EXPECT_EQ(temporary.peak, 1024u);
  }
  {
    // A candidate the vector leg ranked twice is scored twice, and the
    // cache refuses keeping its score twice (last: the refused entries stay
    // in the cache).
    scored_rows_.clear();
    // Both copies of row 5 fill the window of 2, and row 6 falls outside it. Row 5 appears in no
    // earlier block, so cache_, which the blocks share, cannot answer for it.
    const std::vector<GlobalVectorCandidate> v{vector_candidate(5), vector_candidate(5), vector_candidate(6)};
    const std::vector<HybridTextHit> t{text_hit(9, 1.0)};
    auto filled = cross_fill_hybrid_candidates(round(v, t, 2));
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().detail(), "hybrid cross-score cache contains a duplicate physical row/policy");
    EXPECT_EQ(scored_rows_, (std::vector<uint32_t>{5, 5}));
  }
}

// When queries verify checksums, a text hit's stored row is read only once
// the chunks it lies in are verified; the vector leg's window needs no row.
TEST_F(CrossFill, VerifyingQueriesRefuseATextHitInADamagedChunk) {
  constexpr uint32_t kWide = 1024;  // rows of 4 KiB: rows 16 to 31 lie in the second chunk
  const std::vector<float> rows = spread_norm_vectors(40, kWide, 11);
  std::string path;
  uint64_t rescore = 0;
  {
    // The written segment is released at the end of this block, and only the path and the region's
    // offset are kept. The byte is then changed in the file, and the segment is opened again from
    // there.
    auto written = write_scheme_segment(dir_.path(), make_segment_id(4), rows, kWide, QuantizationScheme::F32);
    ASSERT_NE(written, nullptr);
    rescore = find_region_entry(written->header(), RegionKind::VectorRescore)->offset;
    path = dir_.path() + "/" + format_segment_file_name(written->meta.id);
  }
  testing::flip_file_byte(path, rescore + 65536 + 100);  // in row 16
  const std::vector<float> query(rows.begin(), rows.begin() + kWide);
  const auto vector_at = [&](uint32_t row) {
    // A score of 0 is the true one for row 0, because the query is an exact copy of that row. The
    // fixture's helper is not used, since it names the other segment.
    return GlobalVectorCandidate{version_of(row), row, make_segment_id(4), 0.0f, true};
  };
  const std::vector<GlobalVectorCandidate> v{vector_at(0)};
  for (const bool verifying : {false, true}) {
    // The mode is set before the segment is opened and holds for both hits; opening the file anew
    // in each mode keeps one mode's segment out of the other.
    const testing::QueryChecksumModeScope mode(verifying);
    auto segment = open_segment_file(os_file_system(), path, make_segment_id(4)).value();
    const StoreSnapshotRef snapshot = make_snapshot({segment});
    for (const uint32_t hit_row : {1u, 16u}) {
      // A fresh cache per hit is needed: row 16 is scored without trouble when checksums are off,
      // and a kept distance would let the verifying round answer without reading the row.
      CrossScoreCache cache(accountant());
      const std::vector<HybridTextHit> t{text_hit(hit_row, 1.0)};
      CrossFillRound r = round(v, t, 5);
      r.snapshot = snapshot.get();
      r.query = query;
      r.cache = &cache;
      auto filled = cross_fill_hybrid_candidates(r);
      // Row 1 lies in the first chunk, which is intact, so it succeeds in both modes. Row 16
      // starts the second chunk and fails only when verifying; otherwise its altered bytes are
      // scored as they are.
      const bool damaged = verifying && hit_row == 16;
      ASSERT_EQ(filled.ok(), !damaged) << "verifying " << verifying << ", row " << hit_row;
      if (damaged) {
        EXPECT_EQ(filled.error().kind(), HybridQueryError::Kind::LegFailed);
        EXPECT_NE(filled.error().message().find("VectorRescore:chunk-1 failed BlockChecksum"), std::string::npos)
            << filled.error().message();
      } else {
        // Only the text hit is computed, as row 0 brings its distance from the vector leg.
        EXPECT_EQ(filled->distances_computed, 1u);
      }
    }
  }
}

}  // namespace
}  // namespace qe
