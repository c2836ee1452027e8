#include "query/hybrid_cross_fill.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "kernels/dispatch.h"
#include "query/view_vector_search.h"
#include "segment/query_checksums.h"

namespace qe {
namespace {

constexpr uint64_t kRoutingEntryBytes = 80;
constexpr uint64_t kCandidateBytes = 48;
constexpr uint64_t kCacheEntryBytes = 128;
constexpr uint64_t kVersionCheckEntryBytes = 96;

// Puts `key` in `list` unless it holds the key already.
void add_distinct_key(std::vector<RoutingKey>& list, HashedIndex& index, RoutingKey key) {
  const auto same = [&](uint64_t at) { return same_routing_key(list[at], key); };
  if (index.insert(hash_routing_key(key), list.size(), same)) list.push_back(std::move(key));
}

// Whether the window `list`, indexed by `index`, holds `key`.
bool window_holds(const std::vector<RoutingKey>& list, const HashedIndex& index, const RoutingKey& key) {
  return index.find(hash_routing_key(key), [&](uint64_t at) { return same_routing_key(list[at], key); }).has_value();
}

uint64_t hash_cache_key(const RoutingKey& key, ScorePolicy policy) {
  return hash_routing_key(key) ^ (static_cast<uint64_t>(policy) * 0xD6E8FEB86659FD93ull);
}

uint64_t mix_word(uint64_t h, uint64_t word) {
  h ^= word + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t load_word(const uint8_t* bytes) {
  uint64_t w = 0;
  std::memcpy(&w, bytes, 8);
  return w;
}

int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

HybridCandidate candidate_of(const std::optional<DocumentVersion>& version, double score, bool not_rescored) {
  HybridCandidate c;
  c.has_identity = version.has_value();
  if (version) c.doc_id = version->doc_id;
  c.score = score;
  c.not_exactly_rescored = not_rescored;
  return c;
}

// A stable sort of `list` whose first `ranked` entries came in their leg's
// rank order: when that prefix is already in order, only the entries after
// it are sorted and then merged in, which orders the list exactly as a
// stable sort of all of it (equal scores keep prefix entries first).
template <class Before>
void sort_after_ranked_prefix(std::vector<HybridCandidate>& list, uint64_t ranked, Before before) {
  const auto middle = list.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(ranked, list.size()));
  if (!std::is_sorted(list.begin(), middle, before)) {
    std::stable_sort(list.begin(), list.end(), before);
    return;
  }
  std::stable_sort(middle, list.end(), before);
  std::inplace_merge(list.begin(), middle, list.end(), before);
}

RoutingKey key_of(const GlobalVectorCandidate& c) { return RoutingKey{c.source, c.row, c.version}; }

Result<void, HybridQueryError> charge_buffers(const CrossFillRound& round, uint64_t bytes) {
  CrossFillBuffers& b = *round.buffers;
  if (!b.reservation) {
    auto created = new_memory_reservation(round.accountant, MemoryComponent::Temporary);
    if (!created.ok()) return Err(hybrid_store_failure(HybridLeg::Vector, created.error()));
    b.reservation = std::move(created).value();
  }
  const uint64_t before = b.reservation->bytes();
  if (bytes <= before) return Ok{};
  if (auto grown = b.reservation->resize(bytes); !grown.ok())
    return Err(hybrid_store_failure(HybridLeg::Vector, grown.error()));
  if (round.temporary != nullptr) {
    uint64_t current = 0;
    if (__builtin_add_overflow(round.temporary->current, bytes - before, &current))
      return Err(hybrid_arithmetic_overflow());
    round.temporary->current = current;
    round.temporary->peak = std::max(round.temporary->peak, current);
  }
  return Ok{};
}

// Grows the working buffers to the round's window sizes (never shrinks).
// The room they will have is charged first: a refused charge leaves every
// buffer as it was, with nothing allocated for it.
Result<void, HybridQueryError> ensure_buffer_capacity(const CrossFillRound& round, uint64_t nv, uint64_t nl) {
  CrossFillBuffers& b = *round.buffers;
  const auto room = [](const std::vector<RoutingKey>& list, uint64_t n) {
    return std::max<uint64_t>(list.capacity(), n);
  };
  uint64_t entries = 0, bytes = 0, lists = 0;
  if (__builtin_add_overflow(room(b.vector_window, nv), room(b.text_window, nl), &entries) ||
      __builtin_add_overflow(entries, room(b.needs_score, nv), &entries) ||
      __builtin_add_overflow(entries, room(b.to_score, nv), &entries) ||
      __builtin_mul_overflow(entries, kRoutingEntryBytes, &bytes))
    return Err(hybrid_arithmetic_overflow());
  if (__builtin_mul_overflow(2 * (nv + nl), kCandidateBytes, &lists) || __builtin_add_overflow(bytes, lists, &bytes))
    return Err(hybrid_arithmetic_overflow());
  QE_TRY_VOID(charge_buffers(round, bytes));
  b.vector_window.reserve(nv);
  b.text_window.reserve(nl);
  b.needs_score.reserve(nv);
  b.to_score.reserve(nv);
  return Ok{};
}

// The sealed segments' f32 rescore views, each opened on the round's first
// hit in it (opening checks the region's header).
struct RescoreViews {
  std::vector<std::optional<std::span<const float>>> by_segment;
};

// The stored f32 vector of a text hit, with every check of its place; when
// queries verify checksums, the chunks its row lies in are verified first.
Result<const float*, HybridQueryError> stored_vector_of(const CrossFillRound& round, const HybridTextHit& hit,
                                                        RescoreViews& views) {
  if (hit.source >= round.lexical_sources.size())
    return Err(hybrid_invariant(HybridLeg::Vector, "hybrid cross-fill named an unknown lexical segment"));
  const LexicalSourcePin& pin = round.lexical_sources[hit.source];
  const uint64_t dims = round.query.size();
  const auto outside = [] { return hybrid_invariant(HybridLeg::Vector, "hybrid cross-fill row is outside its segment"); };
  if (pin.kind == LexicalSourcePin::kActive) {
    const ActiveSegment* active = round.active;
    if (active == nullptr || !active->dims || *active->dims != dims || hit.row >= active->vectors.rows())
      return Err(outside());
    return active->vectors.row(hit.row).data();
  }
  const auto segments = view_sealed_segments(*round.snapshot);
  if (pin.segment_index >= segments.size())
    return Err(hybrid_invariant(HybridLeg::Vector, "hybrid cross-fill named an absent sealed segment"));
  const auto segment_failure = [](const SegmentError& e) {
    return hybrid_store_failure(HybridLeg::Vector, StoreError::segment(std::make_shared<SegmentError>(e)));
  };
  SealedSegment& segment = *segments[pin.segment_index];
  if (views.by_segment.size() < segments.size()) views.by_segment.resize(segments.size());
  std::optional<std::span<const float>>& vectors = views.by_segment[pin.segment_index];
  if (!vectors) {
    auto opened = view_f32_rescore_for_query(segment);
    if (!opened.ok()) return Err(segment_failure(opened.error()));
    vectors = opened.value();
  }
  uint64_t end = 0;
  if (__builtin_mul_overflow(uint64_t{hit.row} + 1, dims, &end) || end > vectors->size()) return Err(outside());
  if (query_checksums_enabled()) {
    const uint32_t row = hit.row;
    if (auto verified = gather_rescore_rows(segment, std::span<const uint32_t>(&row, 1)); !verified.ok())
      return Err(segment_failure(verified.error()));
  }
  return vectors->data() + (end - dims);
}

// Text hits whose distances are computed together: the kernel scores
// sixteen rows side by side, each lane the same chain as the row-by-row sum
// (f64 in dimension order, rounded to f32 like every vector score). The
// hits are then checked, counted and cached in order, as one at a time
// would be; the walk over the hits goes on only after that.
struct PendingDistances {
  static constexpr size_t kBatch = 16;
  size_t count = 0;
  const float* rows[kBatch];
  size_t at[kBatch];  // place in the vector list
  RoutingKey keys[kBatch];
};

Result<void, HybridQueryError> compute_pending_distances(const CrossFillRound& round, PendingDistances& pending,
                                                         bool keep, FusionInput& out) {
  const size_t count = std::exchange(pending.count, 0);
  if (count == 0) return Ok{};
  double scores[PendingDistances::kBatch];
  distance_kernels().f32_neg_squared_l2_rows(round.query.data(), round.query.size(), pending.rows, count, nullptr,
                                             scores);
  for (size_t j = 0; j < count; ++j) {
    const float rounded = static_cast<float>(-scores[j]);
    if (!std::isfinite(rounded))
      return Err(hybrid_invariant(HybridLeg::Vector, "hybrid cross-fill produced a non-finite distance"));
    const double distance = static_cast<double>(rounded);
    out.distances_computed = out.distances_computed == UINT64_MAX ? UINT64_MAX : out.distances_computed + 1;
    if (keep) QE_TRY_VOID(round.cache->push({pending.keys[j], ScorePolicy::SquaredDistance, distance}));
    out.vector_list[pending.at[j]].score = distance;
  }
  return Ok{};
}

// Refuses one document key ranked under two versions across the windows.
Result<void, HybridQueryError> check_document_versions(const CrossFillRound& round) {
  const CrossFillBuffers& b = *round.buffers;
  std::vector<DocumentVersion> versions;
  const uint64_t entries = b.vector_window.size() + b.text_window.size();
  auto charge = adopt_memory_reservation(round.accountant, entries * kVersionCheckEntryBytes, MemoryComponent::Temporary);
  if (!charge.ok()) return Err(hybrid_store_failure(HybridLeg::Vector, charge.error()));
  versions.reserve(entries);
  for (const auto* list : {&b.vector_window, &b.text_window})
    for (const RoutingKey& k : *list)
      if (k.version) versions.push_back(*k.version);
  // Versions of one document key lie side by side once sorted.
  std::sort(versions.begin(), versions.end(), [](const DocumentVersion& x, const DocumentVersion& y) {
    return std::tie(x.doc_id, x.revision) < std::tie(y.doc_id, y.revision);
  });
  for (size_t i = 1; i < versions.size(); ++i) {
    if (versions[i].doc_id == versions[i - 1].doc_id && versions[i].revision != versions[i - 1].revision)
      return Err(hybrid_invariant(HybridLeg::Vector, "hybrid document key names conflicting ranked source versions"));
  }
  return Ok{};
}

}  // namespace

bool same_routing_key(const RoutingKey& a, const RoutingKey& b) {
  return a.row == b.row && a.segment == b.segment && a.version == b.version;
}

uint64_t hash_routing_key(const RoutingKey& key) {
  uint64_t h = mix_word(0, uint64_t{key.row} << 2 | uint64_t{key.segment.has_value()} << 1 | key.version.has_value());
  if (key.segment) {
    h = mix_word(h, load_word(key.segment->bytes.data()));
    h = mix_word(h, load_word(key.segment->bytes.data() + 8));
  }
  if (key.version) {
    h = mix_word(h, load_word(key.version->doc_id.data()));
    h = mix_word(h, load_word(key.version->doc_id.data() + 8));
    h = mix_word(h, key.version->revision);
  }
  // Every bit of the words reaches the low bits a table slot is taken from.
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

HybridQueryError hybrid_invariant(HybridLeg leg, std::string detail) {
  return HybridQueryError::leg_failed(leg, LexicalFailureCategory::invariant(), std::move(detail));
}

HybridQueryError hybrid_store_failure(HybridLeg leg, const StoreError& error) {
  return HybridQueryError::leg_failed(leg, LexicalFailureCategory::store(classify_store_error(error)),
                                      error.message());
}

Result<void, HybridQueryError> poll_hybrid_interruption(const QueryControl* control) {
  using Kind = HybridQueryError::Kind;
  if (auto stop = poll_query_interruption(control)) {
    switch (*stop) {
      case InterruptReason::StoreClosing: return Err(HybridQueryError::interrupted(Kind::StoreClose, false));
      case InterruptReason::Cancelled: return Err(HybridQueryError::interrupted(Kind::Cancelled, false));
      case InterruptReason::DeadlineExpired: return Err(HybridQueryError::interrupted(Kind::DeadlineExpired, false));
    }
  }
  return Ok{};
}

std::optional<double> CrossScoreCache::lookup(const RoutingKey& key, ScorePolicy policy) const {
  const CrossScoreEntry* entries = entries_.data();
  const auto found = index_.find(hash_cache_key(key, policy), [&](uint64_t at) {
    return entries[at].policy == policy && same_routing_key(entries[at].key, key);
  });
  if (found) return entries[*found].score;
  return std::nullopt;
}

Result<void, HybridQueryError> CrossScoreCache::grow(uint64_t extra) {
  uint64_t capacity = 0;
  if (__builtin_add_overflow(entries_.size(), extra, &capacity)) return Err(hybrid_arithmetic_overflow());
  if (capacity <= entries_.capacity()) return Ok{};
  if (capacity > UINT64_MAX / kCacheEntryBytes) return Err(hybrid_arithmetic_overflow());
  auto made = AccountedVec<CrossScoreEntry>::create(accountant_, capacity, MemoryComponent::Temporary);
  if (!made.ok()) return Err(hybrid_store_failure(HybridLeg::Vector, made.error()));
  if (auto moved = made->append(entries_.span()); !moved.ok())
    return Err(hybrid_store_failure(HybridLeg::Vector, moved.error()));
  entries_ = std::move(made).value();
  return Ok{};
}

Result<void, HybridQueryError> CrossScoreCache::push(const CrossScoreEntry& entry) {
  CrossScoreEntry copy = entry;
  if (auto pushed = entries_.push(std::move(copy)); !pushed.ok())
    return Err(hybrid_store_failure(HybridLeg::Vector, pushed.error()));
  return Ok{};
}

Result<void, HybridQueryError> CrossScoreCache::check() {
  // The entries before checked_ are indexed and distinct already: only the
  // entries pushed since are added.
  const CrossScoreEntry* entries = entries_.data();
  for (uint64_t i = checked_; i < entries_.size(); ++i) {
    const CrossScoreEntry& e = entries[i];
    const bool added = index_.insert(hash_cache_key(e.key, e.policy), i, [&](uint64_t at) {
      return entries[at].policy == e.policy && same_routing_key(entries[at].key, e.key);
    });
    if (!added)
      return Err(hybrid_invariant(HybridLeg::Lexical, "hybrid cross-score cache contains a duplicate physical row/policy"));
  }
  checked_ = entries_.size();
  return Ok{};
}

Result<RoutingKey, HybridQueryError> route_lexical_hit(const CrossFillRound& round, const HybridTextHit& hit) {
  if (hit.source >= round.lexical_sources.size())
    return Err(hybrid_invariant(HybridLeg::Lexical, "hybrid lexical source ordinal is absent"));
  const LexicalSourcePin& pin = round.lexical_sources[hit.source];
  RoutingKey key{std::nullopt, hit.row, hit.version};
  if (pin.kind != LexicalSourcePin::kActive) {
    const auto segments = view_sealed_segments(*round.snapshot);
    if (pin.segment_index >= segments.size())
      return Err(hybrid_invariant(HybridLeg::Lexical, "hybrid sealed source is absent"));
    key.segment = segments[pin.segment_index]->meta.id;
  }
  return key;
}

Result<FusionInput, HybridQueryError> cross_fill_hybrid_candidates(const CrossFillRound& round) {
  const uint64_t w = round.window;
  const uint64_t nv = round.vector_candidates.size();
  const uint64_t nl = round.text_hits.size();
  FusionInput out;

  // 1. Unseen bounds: the first candidate past the window of each leg.
  const bool vector_more = nv > w, lexical_more = nl > w;
  const bool more = vector_more || lexical_more;
  const double vector_unseen = vector_more ? -static_cast<double>(round.vector_candidates[w].score) : 0.0;
  const double lexical_unseen = lexical_more ? round.text_hits[w].score : 0.0;
  const uint64_t vw = std::min(nv, w), lw = std::min(nl, w);

  // 2-4. The two windows as routing-sorted lists without repeats.
  QE_TRY_VOID(ensure_buffer_capacity(round, vw, lw));
  CrossFillBuffers& b = *round.buffers;
  b.vector_window.clear();
  b.text_window.clear();
  b.needs_score.clear();
  b.to_score.clear();
  b.vector_keys.reset(vw);
  b.text_keys.reset(lw);
  for (uint64_t i = 0; i < vw; ++i) add_distinct_key(b.vector_window, b.vector_keys, key_of(round.vector_candidates[i]));
  for (uint64_t i = 0; i < lw; ++i) {
    QE_TRY(RoutingKey key, route_lexical_hit(round, round.text_hits[i]));
    add_distinct_key(b.text_window, b.text_keys, std::move(key));
  }

  // 5. Scores are kept only while a larger window can follow.
  if (more) QE_TRY_VOID(round.cache->grow(vw + lw));

  // 6-7. The vector list: the window, then the text hits the vector leg did
  // not rank, with exact distances.
  out.vector_list.reserve(vw + lw);
  for (uint64_t i = 0; i < vw; ++i) {
    const GlobalVectorCandidate& c = round.vector_candidates[i];
    out.vector_list.push_back(candidate_of(c.version, -static_cast<double>(c.score), !c.exact));
  }
  PendingDistances pending;
  RescoreViews rescore_views;
  const auto take_hit = [&](const HybridTextHit& hit) -> Result<void, HybridQueryError> {
    QE_TRY_VOID(poll_hybrid_interruption(round.control));
    QE_TRY(RoutingKey key, route_lexical_hit(round, hit));
    if (window_holds(b.vector_window, b.vector_keys, key)) return Ok{};
    double distance = 0.0;  // a pending hit's is filled in when computed
    if (auto cached = round.cache->lookup(key, ScorePolicy::SquaredDistance)) {
      distance = *cached;
    } else {
      QE_TRY(const float* row, stored_vector_of(round, hit, rescore_views));
      pending.rows[pending.count] = row;
      pending.at[pending.count] = out.vector_list.size();
      pending.keys[pending.count++] = std::move(key);
    }
    out.vector_list.push_back(candidate_of(hit.version, distance, false));
    return Ok{};
  };
  for (uint64_t i = 0; i < lw; ++i) {
    // A failure met on the walk comes after those of the pending hits.
    if (auto taken = take_hit(round.text_hits[i]); !taken.ok()) {
      QE_TRY_VOID(compute_pending_distances(round, pending, more, out));
      return Err(std::move(taken).error());
    }
    if (pending.count == PendingDistances::kBatch) QE_TRY_VOID(compute_pending_distances(round, pending, more, out));
  }
  QE_TRY_VOID(compute_pending_distances(round, pending, more, out));

  // 8-12. The lexical list: the window, then the vector candidates the text
  // leg did not rank, with exact BM25 scores.
  out.lexical_list.reserve(vw + lw);
  for (uint64_t i = 0; i < lw; ++i)
    out.lexical_list.push_back(candidate_of(round.text_hits[i].version, round.text_hits[i].score, false));
  // Each candidate's cached score is looked up once and entered at once;
  // the others are entered when scored. (Scores pushed below lie past the
  // cache's searchable prefix until the round's check.)
  for (uint64_t i = 0; i < vw; ++i) {
    RoutingKey key = key_of(round.vector_candidates[i]);
    if (window_holds(b.text_window, b.text_keys, key)) continue;
    const std::optional<double> cached = round.cache->lookup(key, ScorePolicy::Bm25);
    if (!cached) b.to_score.push_back(key);
    out.lexical_list.push_back(candidate_of(key.version, cached.value_or(0.0), false));
    b.needs_score.push_back(std::move(key));
  }
  CrossLexicalScores computed;
  if (!b.to_score.empty()) {
    QE_TRY(computed, (*round.scorer)(b.to_score));
    if (computed.scores.size() > b.to_score.size())
      return Err(hybrid_invariant(HybridLeg::Lexical, "hybrid cross-scorer returned an unexpected extra lexical score"));
  }
  // The candidates without a cached score are to_score's, in its order.
  size_t taken = 0;
  for (size_t i = 0; i < b.needs_score.size() && taken < b.to_score.size(); ++i) {
    const RoutingKey& key = b.needs_score[i];
    if (!same_routing_key(key, b.to_score[taken])) continue;
    if (taken >= computed.scores.size())
      return Err(hybrid_invariant(HybridLeg::Lexical, "hybrid candidate has no completed exact lexical score"));
    const double score = computed.scores[taken++];
    if (more) QE_TRY_VOID(round.cache->push({key, ScorePolicy::Bm25, score}));
    out.lexical_list[lw + i].score = score;
  }
  if (taken != computed.scores.size())
    return Err(hybrid_invariant(HybridLeg::Lexical, "hybrid cross-scorer returned an unexpected extra lexical score"));
  QE_TRY_VOID(round.cache->check());

  // 14. Each list in its leg's order; equal scores keep the order above.
  sort_after_ranked_prefix(out.vector_list, vw, [](const HybridCandidate& x, const HybridCandidate& y) {
    return total_order_key(x.score) < total_order_key(y.score);
  });
  sort_after_ranked_prefix(out.lexical_list, lw, [](const HybridCandidate& x, const HybridCandidate& y) {
    return total_order_key(x.score) > total_order_key(y.score);
  });

  // 15. Extremes and unseen bounds.
  if (!out.vector_list.empty()) {
    if (!round.distance_ceiling)
      return Err(hybrid_invariant(HybridLeg::Vector, "bounded hybrid vector leg did not report the farthest alive row"));
    // The ceiling bounds every true distance with f64 rounding to spare, but
    // the window's distances and the unseen bound are f32 scores widened
    // back: for a query far from every row they all lie within f32 rounding
    // of the ceiling, and rounding can put one just above it. The largest of
    // them is then the bound, so that every distance fusion sees lies in
    // [0, dmax]; otherwise the ceiling stands as it is.
    double farthest = *round.distance_ceiling;
    for (const HybridCandidate& c : out.vector_list)
      if (std::isfinite(c.score)) farthest = std::max(farthest, c.score);
    if (vector_more && std::isfinite(vector_unseen)) farthest = std::max(farthest, vector_unseen);
    out.vector_extremes = {vector_more ? LegExtremes::Tag::UnseenBound : LegExtremes::Tag::Exhaustive,
                           vector_unseen, 0.0, farthest};
  }
  if (!out.lexical_list.empty()) {
    const double best = nl > 0 ? round.text_hits[0].score : 0.0;
    out.lexical_extremes = {lexical_more ? LegExtremes::Tag::UnseenBound : LegExtremes::Tag::Exhaustive,
                            lexical_unseen, 0.0, best};
  }
  if (round.check_document_versions) QE_TRY_VOID(check_document_versions(round));

  out.text_window = lw;
  out.needing_lexical_score = b.needs_score.size();
  out.lexical_scored = b.to_score.size();
  out.scoring_counters = computed.counters;
  return out;
}

}  // namespace qe
