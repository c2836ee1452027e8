#include "query/hybrid_fusion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "scan/scan_error.h"
#include "store/write_document.h"
#include "sys/hashed_index.h"

namespace qe {
namespace {

constexpr double kRuleAlpha = 0.4;
constexpr double kDefaultAlpha = 0.7;
constexpr uint64_t kFusedHitBytes = 64;

// IEEE total order as a signed integer key (-NaN < -inf < ... < +inf < NaN).
int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

HybridQueryError bounds(HybridLeg leg, const char* text) {
  return HybridQueryError::with_detail(HybridQueryError::Kind::LegBounds, leg, text);
}

HybridQueryError from_store(StoreError e) {
  return HybridQueryError::leg_failed(HybridLeg::Vector, LexicalFailureCategory::store(classify_store_error(e)),
                                      e.message());
}

// A document id as two numbers, which hash and compare cheaply: every
// round looks many ids up.
struct IdKey {
  uint64_t high = 0, low = 0;
  bool operator==(const IdKey&) const = default;
};
IdKey id_key(const DocId& id) {
  uint64_t high = 0, low = 0;
  std::memcpy(&high, id.data(), 8);
  std::memcpy(&low, id.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  return IdKey{high, low};
}

// The hash of an id key, well mixed in its low bits.
uint64_t hash_id_key(const IdKey& key) {
  uint64_t h = key.high ^ (key.low * 0x9E3779B97F4A7C15ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// A list's identities by hash, each with the first rank that carries it.
// The checks and the union of every round look up each identity once, in
// rank order.
class RankedIds {
  const std::vector<HybridCandidate>* list_ = nullptr;
  HashedIndex ranks_;
  // Whether the list's entry at a rank carries `key`.
  auto holds(const IdKey& key) const {
    return [this, key](uint64_t rank) { return id_key((*list_)[rank].doc_id) == key; };
  }

 public:
  void reset(const std::vector<HybridCandidate>& list) {
    list_ = &list;
    ranks_.reset(list.size());
  }
  // The rank stored for `key`, or none.
  std::optional<uint64_t> find(const IdKey& key) const { return ranks_.find(hash_id_key(key), holds(key)); }
  // Stores rank `rank` of the list; false when its identity was there already.
  bool insert(uint64_t rank) {
    const IdKey key = id_key((*list_)[rank].doc_id);
    return ranks_.insert(hash_id_key(key), rank, holds(key));
  }
};

// The first rank whose identity an earlier rank already carries (the list's
// size when none does); entries without identity take no part. `ids` is left
// holding each identity with the first rank that carries it.
uint64_t first_repeated_rank(const std::vector<HybridCandidate>& list, RankedIds& ids) {
  ids.reset(list);
  for (uint64_t r = 0; r < list.size(); ++r)
    if (list[r].has_identity && !ids.insert(r)) return r;
  return list.size();
}

// The per-entry checks of one list, in rank order; `descending` for BM25.
// A list that passes has one distinct identity per entry, listed in `ids`.
Result<void, HybridQueryError> check_list(const std::vector<HybridCandidate>& list, HybridLeg leg, bool descending,
                                          RankedIds& ids) {
  using Kind = HybridQueryError::Kind;
  const uint64_t repeated = first_repeated_rank(list, ids);
  for (uint64_t r = 0; r < list.size(); ++r) {
    const HybridCandidate& c = list[r];
    if (leg == HybridLeg::Vector && c.not_exactly_rescored) return Err(HybridQueryError::not_rescored(r));
    if (!std::isfinite(c.score)) return Err(HybridQueryError::at_rank(Kind::NonFiniteScore, leg, r));
    if (c.score < 0.0) return Err(HybridQueryError::at_rank(Kind::NegativeScore, leg, r));
    if (r > 0) {
      const double previous = list[r - 1].score;
      if (descending ? c.score > previous : c.score < previous)
        return Err(HybridQueryError::at_rank(Kind::DirectionChange, leg, r));
    }
    if (!c.has_identity) return Err(HybridQueryError::at_rank(Kind::MissingIdentity, leg, r));
    if (r == repeated) return Err(HybridQueryError::at_rank(Kind::RepeatedIdentity, leg, r));
  }
  return Ok{};
}

Result<void, HybridQueryError> check_extremes(const std::vector<HybridCandidate>& list, const LegExtremes& e,
                                              HybridLeg leg) {
  const bool vector = leg == HybridLeg::Vector;
  if (e.tag == LegExtremes::Tag::NoCandidates) {
    if (!list.empty()) return Err(bounds(leg, "a non-empty window supplied no extremes"));
    return Ok{};
  }
  if (!std::isfinite(e.low) || !std::isfinite(e.high))
    return Err(bounds(leg, vector ? "a squared-L2 extreme is not finite" : "a BM25 extreme is not finite"));
  if (e.low > e.high)
    return Err(bounds(leg, vector ? "the squared-L2 extremes are inverted" : "the BM25 extremes are inverted"));
  for (const HybridCandidate& c : list) {
    if (c.score < e.low || c.score > e.high)
      return Err(bounds(leg, "a window score lies outside the supplied extremes"));
  }
  if (e.tag == LegExtremes::Tag::UnseenBound &&
      (!std::isfinite(e.unseen) || e.unseen < e.low || e.unseen > e.high))
    return Err(bounds(leg, "the unseen bound lies outside the supplied extremes"));
  return Ok{};
}

void note_degenerate(std::vector<DegenerateLeg>& out, HybridLeg leg, size_t n, const LegExtremes& e) {
  if (e.tag == LegExtremes::Tag::NoCandidates || n == 0) {
    out.push_back({leg, 0});
  } else if (n == 1 && e.tag != LegExtremes::Tag::UnseenBound) {
    out.push_back({leg, 1});
  } else if (e.low == e.high) {
    out.push_back({leg, 2});
  }
}

bool fused_before(const FusedHit& a, const FusedHit& b) {
  const int64_t ka = total_order_key(a.fused), kb = total_order_key(b.fused);
  if (ka != kb) return ka > kb;
  return doc_id_number(a.doc_id) < doc_id_number(b.doc_id);
}

// Charges the union buffer to "temporary" and counts it in the query's
// current and peak temporary bytes.
Result<MemoryReservation, HybridQueryError> reserve_union(const FusionRound& round, uint64_t entries) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(entries, kFusedHitBytes, &bytes))
    return Err(from_store(StoreError::budget_exceeded("temporary", UINT64_MAX, UINT64_MAX)));
  auto reservation = adopt_memory_reservation(round.accountant, bytes, MemoryComponent::Temporary);
  if (!reservation.ok()) return Err(from_store(std::move(reservation).error()));
  if (round.temporary != nullptr) {
    uint64_t current = 0;
    if (__builtin_add_overflow(round.temporary->current, bytes, &current))
      return Err(from_store(StoreError::budget_exceeded("fusion union", UINT64_MAX, UINT64_MAX)));
    round.temporary->peak = std::max(round.temporary->peak, current);
  }
  return std::move(reservation).value();
}

}  // namespace

HybridQueryError hybrid_arithmetic_overflow() {
  return HybridQueryError::leg_failed(HybridLeg::Vector, LexicalFailureCategory::scan(),
                                      ScanError::window_overflow().message());
}

Result<std::pair<double, std::vector<uint8_t>>, HybridQueryError> choose_fusion_alpha(const FusionOptions& options) {
  if (options.has_alpha) {
    if (!std::isfinite(options.alpha) || options.alpha < 0.0 || options.alpha > 1.0)
      return Err(HybridQueryError::fusion_alpha(options.alpha));
    return std::pair<double, std::vector<uint8_t>>{options.alpha, {}};
  }
  if (!options.rules_enabled) return std::pair<double, std::vector<uint8_t>>{kDefaultAlpha, {}};
  std::vector<uint8_t> fired;
  if (options.quoted_phrase) fired.push_back(0);
  if (options.has_rarest_exact_document_frequency && options.rarest_exact_document_frequency < 6) fired.push_back(1);
  if (options.identifier_token) fired.push_back(2);
  const double alpha = fired.empty() ? kDefaultAlpha : kRuleAlpha;
  return std::pair<double, std::vector<uint8_t>>{alpha, std::move(fired)};
}

Result<FusionResult, HybridQueryError> fuse_hybrid_scores(const FusionRound& round) {
  const FusionInput& in = *round.input;
  const LegExtremes& ve = in.vector_extremes;
  const LegExtremes& le = in.lexical_extremes;
  FusionResult result;
  QE_TRY(auto chosen, choose_fusion_alpha(*round.options));
  result.fired_rules = std::move(chosen.second);

  RankedIds vector_ids, lexical_ids;
  QE_TRY_VOID(check_list(in.vector_list, HybridLeg::Vector, false, vector_ids));
  QE_TRY_VOID(check_list(in.lexical_list, HybridLeg::Lexical, true, lexical_ids));
  QE_TRY_VOID(check_extremes(in.vector_list, ve, HybridLeg::Vector));
  QE_TRY_VOID(check_extremes(in.lexical_list, le, HybridLeg::Lexical));
  note_degenerate(result.degenerate_legs, HybridLeg::Vector, in.vector_list.size(), ve);
  note_degenerate(result.degenerate_legs, HybridLeg::Lexical, in.lexical_list.size(), le);

  const bool has_vector = ve.tag != LegExtremes::Tag::NoCandidates;
  const bool has_lexical = le.tag != LegExtremes::Tag::NoCandidates;
  double a = chosen.first;
  if (!has_vector) {
    a = 0.0;
  } else if (!has_lexical || le.high == 0.0) {
    a = 1.0;
  }
  result.alpha = a;
  const bool vector_flat = ve.high == 0.0;
  const bool lexical_flat = le.high == 0.0;

  FusionTermination computed = FusionTermination::NothingUnseen;
  if (!in.vector_list.empty() || !in.lexical_list.empty()) {
    const uint64_t union_entries = in.vector_list.size() + in.lexical_list.size();
    QE_TRY(MemoryReservation charge, reserve_union(round, union_entries));
    std::vector<FusedHit> all;
    all.reserve(union_entries);
    // The vector candidates in rank order, so that each lexical candidate
    // finds its vector entry at the rank the checks noted for its id.
    for (const HybridCandidate& c : in.vector_list) {
      FusedHit hit;
      hit.has_vector_score = true;
      hit.distance = c.score;
      hit.doc_id = c.doc_id;
      hit.fused = a * (vector_flat ? 1.0 : (ve.high - c.score) / ve.high);
      all.push_back(hit);
    }
    for (const HybridCandidate& c : in.lexical_list) {
      const double part = has_lexical ? (1.0 - a) * (lexical_flat ? 0.0 : c.score / le.high) : 0.0;
      if (const std::optional<uint64_t> rank = vector_ids.find(id_key(c.doc_id))) {
        FusedHit* it = &all[static_cast<size_t>(*rank)];
        it->has_lexical_score = true;
        it->bm25 = c.score;
        it->fused += part;
      } else {
        FusedHit hit;
        hit.has_lexical_score = true;
        hit.bm25 = c.score;
        hit.doc_id = c.doc_id;
        hit.fused = part;
        all.push_back(hit);
      }
    }
    // The order is total (ids are distinct), so only the k best need sorting.
    const uint64_t k = round.options->k;
    if (all.size() > k) {
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), fused_before);
      all.resize(k);
    } else {
      std::sort(all.begin(), all.end(), fused_before);
    }
    result.hits = std::move(all);

    if (ve.tag == LegExtremes::Tag::UnseenBound || le.tag == LegExtremes::Tag::UnseenBound) {
      const double uv = ve.tag == LegExtremes::Tag::UnseenBound
                            ? a * (vector_flat ? 1.0 : (ve.high - ve.unseen) / ve.high)
                            : 0.0;
      const double ul = le.tag == LegExtremes::Tag::UnseenBound
                            ? (1.0 - a) * (lexical_flat ? 0.0 : le.unseen / le.high)
                            : 0.0;
      computed = FusionTermination::Undecided;
      if (result.hits.size() >= k && k > 0 && result.hits[k - 1].fused > std::max(uv, 0.0) + std::max(ul, 0.0))
        computed = FusionTermination::CertifiedByBound;
    }
  }
  result.termination = round.all_exact && !round.partial_rescore ? computed : FusionTermination::NotCertifiable;
  return result;
}

}  // namespace qe
