// Fusion of one hybrid round: alpha rules, input checks, fused scores
// recomputed from the legs, termination, and the certified stop compared
// with fusing the full window over random small candidate sets.
#include "query/hybrid_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "store/write_document.h"

namespace qe {
namespace {

// Both budgets are unlimited and the one instance is shared by the tests, so a round built with it
// is not refused for memory. The test that wants a refusal creates its own accountant.
std::shared_ptr<MemoryAccountant> accountant() {
  static auto shared = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  return shared;
}

// Only the last byte is set, so these ids sort like n whether they are compared as bytes or as a
// number. The property test reads byte 15 back to find the document.
DocId id(uint8_t n) {
  DocId d{};
  d[15] = n;
  return d;
}

// The score is a squared distance when the candidate goes into the vector list and a BM25 score
// when it goes into the lexical list.
HybridCandidate cand(uint8_t n, double score) {
  HybridCandidate c;
  c.has_identity = true;
  c.doc_id = id(n);
  c.score = score;
  return c;
}

// Holds what a round points to. Each call of fuse builds a new round over the current fields, so a
// test can change options or extremes and fuse again; the temporary byte count carries over
// between calls.
struct Fixture {
  FusionOptions options;
  FusionInput input;
  TemporaryByteCount temporary;
  Result<FusionResult, HybridQueryError> fuse(bool all_exact = true, bool partial = false) {
    FusionRound round{&options, &input, all_exact, partial, accountant(), &temporary};
    return fuse_hybrid_scores(round);
  }
};

// Both legs start as exhaustive, with extremes from 0 to dmax and from 0 to bmax. The k of 10
// exceeds the candidates used here, so nothing is cut unless a test lowers it.
Fixture two_legs(std::vector<HybridCandidate> vector, std::vector<HybridCandidate> lexical, double dmax, double bmax) {
  Fixture f;
  f.options.k = 10;
  f.input.vector_list = std::move(vector);
  f.input.lexical_list = std::move(lexical);
  f.input.vector_extremes = {LegExtremes::Tag::Exhaustive, 0.0, 0.0, dmax};
  f.input.lexical_extremes = {LegExtremes::Tag::Exhaustive, 0.0, 0.0, bmax};
  return f;
}

TEST(FusionAlpha, Rules) {
  struct Case {
    FusionOptions options;
    double alpha;
    std::vector<uint8_t> fired;
  };
  // A document frequency of 5 is the last that fires the rarity rule; its copy with 6 must leave
  // the default weight.
  FusionOptions rare;
  rare.rules_enabled = true;
  rare.has_rarest_exact_document_frequency = true;
  rare.rarest_exact_document_frequency = 5;
  FusionOptions common = rare;
  common.rarest_exact_document_frequency = 6;
  FusionOptions all = rare;
  all.quoted_phrase = all.identifier_token = true;
  // Keeps every signal of the previous options and only switches the rules off, so 0.7 with
  // nothing fired shows that the switch wins over the signals.
  FusionOptions off = all;
  off.rules_enabled = false;
  // The first of these leaves alpha at its default and sets only the flag. The expected 0.0 shows
  // that an explicit zero is not mistaken for an unset weight.
  FusionOptions zero, one;
  zero.has_alpha = one.has_alpha = true;
  one.alpha = 1.0;
  FusionOptions explicit_wins = all;
  explicit_wins.has_alpha = true;
  explicit_wins.alpha = 0.25;
  // Each row is the options, the expected weight and the expected fired rules. One fired rule and
  // three fired rules both give 0.4, so the rules do not add up.
  const Case cases[] = {{FusionOptions{}, 0.7, {}},  {rare, 0.4, {1}},  {common, 0.7, {}},
                        {all, 0.4, {0, 1, 2}},      {off, 0.7, {}},     {zero, 0.0, {}},
                        {one, 1.0, {}},              {explicit_wins, 0.25, {}}};
  for (const Case& c : cases) {
    auto chosen = choose_fusion_alpha(c.options);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->first, c.alpha);
    EXPECT_EQ(chosen->second, c.fired);
  }
  // NaN compares false with both 0 and 1, so a check that only asks whether alpha is below 0 or
  // above 1 would let it through.
  for (double bad : {1.5, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
    FusionOptions o;
    o.has_alpha = true;
    o.alpha = bad;
    auto chosen = choose_fusion_alpha(o);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error().kind(), HybridQueryError::Kind::FusionAlpha);
  }
  FusionOptions o;
  o.has_alpha = true;
  o.alpha = 1.5;
  EXPECT_EQ(choose_fusion_alpha(o).error().message(), "fusion alpha 1.5 is outside 0..=1");
}

TEST(FusionChecks, FirstFailingEntryNamesLegAndRank) {
  using K = HybridQueryError::Kind;
  // Ranks count from 0, and for a repeated identity the rank is that of the second occurrence: ids
  // 5, 1, 1, 5 must report rank 2, not rank 3.
  struct Case {
    std::vector<HybridCandidate> vector, lexical;
    K kind;
    HybridLeg leg;
    uint64_t rank;
  };
  // Id 2 differs from the cand(1, ...) entry placed before it, so the missing rescore is the only
  // defect of that row.
  HybridCandidate unrescored = cand(2, 1.0);
  unrescored.not_exactly_rescored = true;
  HybridCandidate anonymous = cand(2, 1.0);
  anonymous.has_identity = false;
  const Case cases[] = {
      {{cand(1, 1.0), cand(1, 2.0)}, {}, K::RepeatedIdentity, HybridLeg::Vector, 1},
      {{cand(1, 2.0), cand(2, 1.0)}, {}, K::DirectionChange, HybridLeg::Vector, 1},
      {{cand(1, 1.0), unrescored}, {}, K::NotRescored, HybridLeg::Vector, 1},
      {{cand(1, -1.0)}, {}, K::NegativeScore, HybridLeg::Vector, 0},
      {{cand(1, std::nan(""))}, {}, K::NonFiniteScore, HybridLeg::Vector, 0},
      {{cand(1, 1.0), anonymous}, {}, K::MissingIdentity, HybridLeg::Vector, 1},
      {{}, {cand(1, 1.0), cand(2, 2.0)}, K::DirectionChange, HybridLeg::Lexical, 1},
      {{}, {cand(1, 2.0), cand(1, 1.0)}, K::RepeatedIdentity, HybridLeg::Lexical, 1},
      // The earliest repeated rank, whichever identity repeats later too.
      {{cand(5, 1.0), cand(1, 2.0), cand(1, 3.0), cand(5, 4.0)}, {}, K::RepeatedIdentity, HybridLeg::Vector, 2},
      {{}, {cand(1, 5.0), cand(2, 4.0), cand(3, 3.0), cand(2, 2.0), cand(1, 1.0)}, K::RepeatedIdentity,
       HybridLeg::Lexical, 3},
      {{cand(1, 1.0), anonymous, cand(1, 3.0)}, {}, K::MissingIdentity, HybridLeg::Vector, 1},
  };
  for (const Case& c : cases) {
    // Extremes of 0 to 10 hold every finite, non-negative score in the table, whose largest is 5,
    // so the extremes are not what these rows get wrong.
    Fixture f = two_legs(c.vector, c.lexical, 10.0, 10.0);
    auto fused = f.fuse();
    ASSERT_FALSE(fused.ok());
    EXPECT_EQ(fused.error().kind(), c.kind);
    EXPECT_EQ(fused.error().leg(), c.leg);
    EXPECT_EQ(fused.error().rank(), c.rank);
  }
}

TEST(FusionChecks, ExtremesMustHoldTheWindow) {
  struct Case {
    LegExtremes vector, lexical;
    HybridLeg leg;
    const char* text;
  };
  using T = LegExtremes::Tag;
  const double inf = std::numeric_limits<double>::infinity();
  // The numbers after the tag are the unseen bound, the low and the high. One leg is wrong in each
  // row; in the first, the vector score 2.0 exceeds the high of 1.5.
  const Case cases[] = {
      {{T::Exhaustive, 0, 0, 1.5}, {T::Exhaustive, 0, 0, 5}, HybridLeg::Vector,
       "a window score lies outside the supplied extremes"},
      {{T::Exhaustive, 0, 0, inf}, {T::Exhaustive, 0, 0, 5}, HybridLeg::Vector, "a squared-L2 extreme is not finite"},
      {{T::Exhaustive, 0, 3, 2}, {T::Exhaustive, 0, 0, 5}, HybridLeg::Vector, "the squared-L2 extremes are inverted"},
      {{T::UnseenBound, 9, 0, 4}, {T::Exhaustive, 0, 0, 5}, HybridLeg::Vector,
       "the unseen bound lies outside the supplied extremes"},
      {{T::NoCandidates, 0, 0, 4}, {T::Exhaustive, 0, 0, 5}, HybridLeg::Vector,
       "a non-empty window supplied no extremes"},
      {{T::Exhaustive, 0, 0, 4}, {T::Exhaustive, 0, 6, 5}, HybridLeg::Lexical, "the BM25 extremes are inverted"},
      {{T::Exhaustive, 0, 0, 4}, {T::Exhaustive, 0, 0, 2}, HybridLeg::Lexical,
       "a window score lies outside the supplied extremes"},
  };
  for (const Case& c : cases) {
    // The zero extremes passed here are placeholders, replaced by the row's own on the next two
    // lines.
    Fixture f = two_legs({cand(1, 1.0), cand(2, 2.0)}, {cand(2, 3.0), cand(1, 0.0)}, 0, 0);
    f.input.vector_extremes = c.vector;
    f.input.lexical_extremes = c.lexical;
    auto fused = f.fuse();
    ASSERT_FALSE(fused.ok()) << c.text;
    EXPECT_EQ(fused.error().kind(), HybridQueryError::Kind::LegBounds);
    EXPECT_EQ(fused.error().leg(), c.leg);
    EXPECT_EQ(fused.error().detail(), c.text);
  }
}

TEST(FusionScores, FlatLegsAndTies) {
  // bmax = 0: the lexical part vanishes and the effective weight is 1.
  Fixture zero_text = two_legs({cand(1, 1.0), cand(2, 3.0)}, {cand(1, 0.0), cand(2, 0.0)}, 4.0, 0.0);
  auto fused = zero_text.fuse();
  ASSERT_TRUE(fused.ok());
  EXPECT_EQ(fused->alpha, 1.0);
  ASSERT_EQ(fused->hits.size(), 2u);
  EXPECT_EQ(fused->hits[0].doc_id, id(1));
  // With the effective weight of 1, document 1 scores (4 - 1) / 4 = 0.75. The default weight of
  // 0.7 would have given 0.525.
  EXPECT_DOUBLE_EQ(fused->hits[0].fused, 0.75);

  // dmax = 0: every vector part equals alpha; equal fused scores order by id.
  Fixture zero_distance = two_legs({cand(7, 0.0), cand(3, 0.0)}, {cand(3, 2.0), cand(7, 2.0)}, 0.0, 2.0);
  // A leg counts as degenerate when its low equals its high, so low must be raised to 2.0 for the
  // lexical leg to be reported below.
  zero_distance.input.lexical_extremes.low = 2.0;  // every BM25 score alike
  fused = zero_distance.fuse();
  ASSERT_TRUE(fused.ok());
  ASSERT_EQ(fused->hits.size(), 2u);
  // The parts are 0.7 from the vector leg and 0.3 * 2 / 2 from the lexical leg, 1.0 in all for
  // both documents.
  EXPECT_DOUBLE_EQ(fused->hits[0].fused, 1.0);
  EXPECT_EQ(fused->hits[0].doc_id, id(3));
  EXPECT_EQ(fused->hits[1].doc_id, id(7));
  EXPECT_EQ(fused->degenerate_legs, (std::vector<DegenerateLeg>{{HybridLeg::Vector, 2}, {HybridLeg::Lexical, 2}}));

  // No vector leg: the weight is 0 and the order follows BM25.
  Fixture text_only = two_legs({}, {cand(5, 4.0), cand(6, 2.0)}, 0, 4.0);
  // Clears the exhaustive extremes that two_legs set, since a leg without candidates has none to
  // give.
  text_only.input.vector_extremes = {};
  fused = text_only.fuse();
  ASSERT_TRUE(fused.ok());
  EXPECT_EQ(fused->alpha, 0.0);
  EXPECT_DOUBLE_EQ(fused->hits[1].fused, 0.5);
  EXPECT_EQ(fused->termination, FusionTermination::NothingUnseen);
}

// Equal fused scores order by the id as a 128-bit number, so the cut to k
// keeps (0, 1) before (0, 256) although its bytes sort after.
TEST(FusionScores, TiesOrderByTheIdAsANumber) {
  // The equal ids are placeholders, overwritten below before fusing; left as they are, they would
  // be a repeated identity.
  Fixture tied = two_legs({}, {cand(0, 2.0), cand(0, 2.0)}, 0, 2.0);
  tied.input.vector_extremes = {};
  tied.input.lexical_extremes.low = 2.0;
  tied.input.lexical_list[0].doc_id = doc_id_from_halves(0, 256);
  tied.input.lexical_list[1].doc_id = doc_id_from_halves(0, 1);
  // The larger id comes first in the list, so a cut to one hit by input order would keep the wrong
  // document.
  tied.options.k = 1;
  auto fused = tied.fuse();
  ASSERT_TRUE(fused.ok());
  ASSERT_EQ(fused->hits.size(), 1u);
  EXPECT_EQ(fused->hits[0].doc_id, doc_id_from_halves(0, 1));
}

TEST(FusionTerminationRules, StrictBoundAndExactness) {
  // Alpha 0.5; the k-th fused score is 0.5 * (4 - 1) / 4 + 0.5 * 2 / 4 = 0.625.
  auto make = [](double vector_unseen) {
    Fixture f = two_legs({cand(1, 1.0), cand(2, 2.0)}, {cand(1, 2.0), cand(2, 1.0)}, 4.0, 4.0);
    f.options.k = 1;
    f.options.has_alpha = true;
    f.options.alpha = 0.5;
    f.input.vector_extremes = {LegExtremes::Tag::UnseenBound, vector_unseen, 0.0, 4.0};
    return f;
  };
  // The lexical leg is exhaustive, so an unseen document has no text part and reaches at most 0.5
  // * (4 - 3) / 4 = 0.125.
  Fixture below = make(3.0);  // the unseen could reach 0.125: certified
  EXPECT_EQ(below.fuse()->termination, FusionTermination::CertifiedByBound);
  // The same input loses its certificate when the scores are not all exact, and on the next line
  // when the round is partial, although the bound itself would suffice.
  EXPECT_EQ(below.fuse(false)->termination, FusionTermination::NotCertifiable);
  EXPECT_EQ(below.fuse(true, true)->termination, FusionTermination::NotCertifiable);
  Fixture equal = make(2.0);  // 0.5 * 2 / 4 + 0.5 * 3 / 4 = 0.625 = the k-th score
  equal.input.lexical_extremes = {LegExtremes::Tag::UnseenBound, 3.0, 0.0, 4.0};
  // An unseen document that ties with the k-th score could still win on its id, so the bound must
  // be strictly below that score.
  EXPECT_EQ(equal.fuse()->termination, FusionTermination::Undecided);
  Fixture few = make(3.0);
  // With two entries there is no third score for the bound to beat, and an unseen document could
  // still fill the free place.
  few.options.k = 3;  // two union entries, fewer than k
  EXPECT_EQ(few.fuse()->termination, FusionTermination::Undecided);
}

// Random candidate sets: every document has a squared distance and a BM25
// score (many 0). The legs rank their top W + 1; the window union is scored
// exactly by both legs, as cross-fill does. Growing W until fusion certifies
// must give the same hits as fusing every document at once.
struct Doc {
  // Also the document's position plus one in the docs vector, which is how a hit is traced back to
  // its distance and BM25 score.
  uint8_t n;
  double distance, bm25;
};

// Builds what a round with window w would receive: the top w of each leg, merged, with every
// merged document scored by both legs.
FusionInput window_input(const std::vector<Doc>& docs, uint64_t w, double ceiling) {
  std::vector<Doc> by_distance = docs, by_score;
  std::stable_sort(by_distance.begin(), by_distance.end(), [](const Doc& a, const Doc& b) { return a.distance < b.distance; });
  // Documents with a BM25 score of 0 do not match the text, so they take no place in the lexical
  // ranking. They can still enter the union by distance and then carry a 0 in the lexical list.
  for (const Doc& d : docs)
    if (d.bm25 > 0) by_score.push_back(d);
  std::stable_sort(by_score.begin(), by_score.end(), [](const Doc& a, const Doc& b) { return a.bm25 > b.bm25; });
  const uint64_t vw = std::min<uint64_t>(w, by_distance.size()), lw = std::min<uint64_t>(w, by_score.size());
  // The map merges documents that both legs rank and yields them by id, so the stable sorts below
  // leave equal scores in id order.
  std::map<uint8_t, Doc> window;
  for (uint64_t i = 0; i < vw; ++i) window[by_distance[i].n] = by_distance[i];
  for (uint64_t i = 0; i < lw; ++i) window[by_score[i].n] = by_score[i];
  FusionInput in;
  for (const auto& [n, d] : window) {
    in.vector_list.push_back(cand(n, d.distance));
    in.lexical_list.push_back(cand(n, d.bm25));
  }
  std::stable_sort(in.vector_list.begin(), in.vector_list.end(),
                   [](const HybridCandidate& a, const HybridCandidate& b) { return a.score < b.score; });
  std::stable_sort(in.lexical_list.begin(), in.lexical_list.end(),
                   [](const HybridCandidate& a, const HybridCandidate& b) { return a.score > b.score; });
  // The entry at index w is the best one the leg left out, so its score bounds all later ones.
  // With distances 1, 2, 5 and w = 2 the unseen bound is 5.
  const bool vmore = by_distance.size() > w, lmore = by_score.size() > w;
  in.vector_extremes = {vmore ? LegExtremes::Tag::UnseenBound : LegExtremes::Tag::Exhaustive,
                        vmore ? by_distance[w].distance : 0.0, 0.0, ceiling};
  // The high is the best BM25 score of all documents, the same for every w. Normalising by a value
  // that changed with the window would break the exact comparison with the full fusion.
  in.lexical_extremes = {lmore ? LegExtremes::Tag::UnseenBound : LegExtremes::Tag::Exhaustive,
                         lmore ? by_score[w].bm25 : 0.0, 0.0, by_score.empty() ? 0.0 : by_score[0].bm25};
  return in;
}

TEST(FusionProperty, CertifiedResultEqualsFullWindow) {
  std::mt19937 rng(20261214);
  int certified_early = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 60);
    std::vector<Doc> docs;
    std::uniform_real_distribution<double> distance(0.0, 50.0), score(0.0, 12.0);
    for (int i = 0; i < n; ++i) {
      // About a third of the documents get no text score; the rest are rounded to quarters so that
      // equal scores occur.
      const double s = rng() % 3 == 0 ? 0.0 : std::round(score(rng) * 4) / 4;  // ties on purpose
      docs.push_back({static_cast<uint8_t>(i + 1), std::round(distance(rng) * 8) / 8, s});
    }
    double ceiling = 0;
    for (const Doc& d : docs) ceiling = std::max(ceiling, d.distance);
    // The extra 1.0 keeps the ceiling above zero even when every distance is 0, as the recomputed
    // formula divides by it.
    ceiling += 1.0;
    FusionOptions options;
    options.k = 1 + rng() % 8;
    options.has_alpha = rng() % 2 == 0;
    // Drawn even when has_alpha is false; the round then uses its default weight, which got->alpha
    // reports.
    options.alpha = static_cast<double>(rng() % 11) / 10.0;

    // A window as large as the set leaves nothing out, so both legs are exhaustive and this fusion
    // is the reference.
    FusionInput full = window_input(docs, docs.size(), ceiling);
    FusionRound full_round{&options, &full, true, false, accountant(), nullptr};
    auto expected = fuse_hybrid_scores(full_round);
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    ASSERT_EQ(expected->termination, FusionTermination::NothingUnseen);

    // Ends at the latest once w reaches the number of documents, because both legs are then
    // exhaustive. With 60 documents the windows are 1, 2, 4, 8, 16, 32 and 64.
    for (uint64_t w = 1;; w *= 2) {
      FusionInput in = window_input(docs, w, ceiling);
      FusionRound round{&options, &in, true, false, accountant(), nullptr};
      auto got = fuse_hybrid_scores(round);
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Every fused score is the formula recomputed from the legs.
      for (const FusedHit& h : got->hits) {
        const Doc& d = docs[h.doc_id[15] - 1];
        const double bmax = in.lexical_extremes.high;
        const double a = got->alpha;
        const double want = a * (ceiling - d.distance) / ceiling + (bmax == 0 ? 0.0 : (1 - a) * d.bm25 / bmax);
        // A tolerance is needed here because the test may evaluate the formula in another order.
        // The comparison with the full fusion below is exact, as the same code computes both
        // sides.
        EXPECT_NEAR(h.fused, want, 1e-12);
        EXPECT_EQ(h.distance, d.distance);
        EXPECT_EQ(h.bm25, d.bm25);
      }
      // The hits of an undecided round may still change, so only their scores are checked, not
      // their order against the reference.
      if (got->termination == FusionTermination::Undecided) continue;
      if (got->termination == FusionTermination::CertifiedByBound && w < docs.size()) ++certified_early;
      ASSERT_EQ(got->hits.size(), expected->hits.size());
      for (size_t i = 0; i < got->hits.size(); ++i) {
        EXPECT_EQ(got->hits[i].doc_id, expected->hits[i].doc_id) << "trial " << trial << " rank " << i;
        EXPECT_EQ(got->hits[i].fused, expected->hits[i].fused);
      }
      break;
    }
  }
  // Without this count, a fusion that waited for the full window every time would pass all the
  // checks above.
  EXPECT_GT(certified_early, 50);  // the bound really stops rounds early
}

TEST(FusionUnion, ChargesTemporaryBytes) {
  Fixture f = two_legs({cand(1, 1.0), cand(2, 2.0)}, {cand(2, 3.0), cand(1, 0.0)}, 4.0, 3.0);
  ASSERT_TRUE(f.fuse().ok());
  // The peak is 256 bytes: the factor of 4 matches the candidates of both lists together, not the
  // two distinct documents.
  EXPECT_EQ(f.temporary.peak, 4u * 64u);
  // A limit of 100 bytes is below the 256 the same input just needed, so the charge must be
  // refused.
  auto tight = MemoryAccountant::create(kUnlimitedBudget, 100);
  FusionRound round{&f.options, &f.input, true, false, tight, &f.temporary};
  auto refused = fuse_hybrid_scores(round);
  ASSERT_FALSE(refused.ok());
  // The refusal comes back as an error of the round, with the store's budget category kept inside
  // it.
  EXPECT_EQ(refused.error().kind(), HybridQueryError::Kind::LegFailed);
  EXPECT_EQ(refused.error().category(), LexicalFailureCategory::store(StoreErrorKind::BudgetExceeded));
}

}  // namespace
}  // namespace qe
