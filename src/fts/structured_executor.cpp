#include "fts/structured_executor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "fts/clause_heap.h"
#include "fts/lexical_topk.h"
#include "fts/term_clause.h"

namespace qe {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kHitBytes = 16, kExpansionBytes = 164;
// Pruning bounds are widened by this factor (1 + 2^-47) before rounding up.
constexpr double kBoundWidening = 1.0 + 0x1p-47;

using Failure = StructuredQueryError;

Failure budget_overflow() { return Failure(QueryError::from_store(StoreError::budget_exceeded("temporary", kU64Max, kU64Max))); }

Result<void, Failure> resize(MemoryReservation& reservation, std::optional<uint64_t> bytes) {
  if (!bytes) return Err(budget_overflow());
  if (auto r = reservation.resize(*bytes); !r) return Err(Failure(QueryError::from_store(std::move(r).error())));
  return Ok{};
}

std::optional<uint64_t> add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t r;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

#define QE_STRUCT_POLL(control)                                                            \
  do {                                                                                     \
    if (auto qe_stop_ = poll_query_interruption(control)) return Err(Failure(*qe_stop_)); \
  } while (0)
#define QE_STRUCT_TICK(countdown)                                                       \
  do {                                                                                  \
    if (auto qe_stop_ = tick_stop_countdown(countdown)) return Err(Failure(*qe_stop_)); \
  } while (0)
#define QE_STRUCT_STOP(expr)                                 \
  do {                                                       \
    if (auto qe_stop_ = (expr)) return Err(Failure(*qe_stop_)); \
  } while (0)

// The next f64 above x; the common case of a positive finite sum inline.
double next_up(double x) {
  if (x > 0.0 && x < std::numeric_limits<double>::infinity())
    return std::bit_cast<double>(std::bit_cast<uint64_t>(x) + 1);
  return structured_next_up(x);
}

// A bound term widened and rounded up; none when it adds nothing.
std::optional<double> bound_term(double bound, double weight) {
  if (bound == 0.0 || weight == 0.0) return std::nullopt;
  const double t = next_up(weight * (bound * kBoundWidening));
  if (t == 0.0) return std::nullopt;
  return t;
}

// Clauses the thread's earlier searches let go, kept for their cursors'
// buffers: a query opens a few dozen clauses, and reopening one of these
// (which behaves as opening a new one) allocates nothing when its cursors
// fit. Only a few are kept, and only small ones (a region may have blocks
// of up to 65535 postings).
constexpr size_t kSpareClauses = 64, kSpareClauseCursors = 4, kSpareClauseValues = 2048;

std::vector<TermClause>& spare_clauses() {
  thread_local std::vector<TermClause> spare;
  return spare;
}

TermClause take_spare_clause() {
  std::vector<TermClause>& spare = spare_clauses();
  if (spare.empty()) return TermClause{};
  TermClause c = std::move(spare.back());
  spare.pop_back();
  return c;
}

void keep_spare_clause(TermClause&& c) {
  std::vector<TermClause>& spare = spare_clauses();
  if (spare.size() >= kSpareClauses || c.cursors.capacity() > kSpareClauseCursors) return;
  size_t values = 0;
  for (const PostingCursor& cursor : c.cursors) values += cursor.doc_buffer.capacity() + cursor.tf_buffer.capacity();
  if (values > kSpareClauseValues) return;
  if (spare.capacity() == 0) spare.reserve(kSpareClauses);
  spare.push_back(std::move(c));
}

struct StructuredClause {
  TermClause clause;
  double upper_bound = 0.0;
  double expansion_weight = 0.0;
  std::optional<double> bound;  // bound_term(upper_bound, expansion_weight), fixed once the clause is open
  // The block bound term of the clause's cursor's block `memo_block` (see
  // add_block_bound_term); -1 when none is kept.
  int64_t memo_block = -1;
  std::optional<double> memo_term;
};

// The upward-rounded sum, in clause order, of the bound terms of the clauses
// whose current document is at most x.
double bound_sum_through(const std::vector<StructuredClause>& clauses, uint32_t x) {
  double sum = 0.0;
  for (const StructuredClause& c : clauses) {
    if (!c.clause.has_doc || c.clause.doc > x) continue;
    if (c.bound) sum = next_up(sum + *c.bound);
  }
  return sum;
}

// Below the threshold and ordered: the bound cannot reach it.
bool below(double bound, double threshold) { return bound < threshold; }

// The length column that gives the weighted row length directly, if any.
const std::vector<uint32_t>* choose_length_column(const LexicalRegion& region, std::span<const FieldWeight> weights) {
  if (weights.size() == 1 && weights[0].weight == kFullWeight) {
    for (const FieldLengthColumn& c : region.fields)
      if (c.field == weights[0].field) return &c.lengths;
    return nullptr;
  }
  const bool all_full = std::all_of(weights.begin(), weights.end(), [](const FieldWeight& w) { return w.weight == kFullWeight; });
  if (!all_full) return nullptr;
  for (const FieldLengthColumn& c : region.fields)
    if (std::none_of(weights.begin(), weights.end(), [&](const FieldWeight& w) { return w.field == c.field; }))
      return nullptr;
  return &region.row_totals;
}

// Positions: SortedClausePositions or ClauseHeap (same operations and
// results; they differ only in what a move costs).
template <class Positions>
class SegmentSearch {
 public:
  SegmentSearch(const LexicalRegion& region, const StructuredTermStatistics& stats, const ::Roaring& selected,
                uint32_t ordinal, const QueryControl* control, PhraseVerifier* verifier, LexicalTopK& top,
                uint64_t& high_water, StructuredSearchOutcome& outcome)
      : region_(region), stats_(stats), selected_(selected), ordinal_(ordinal), control_(control),
        verifier_(verifier), top_(top), high_water_(high_water), outcome_(outcome), countdown_{control} {}

  // The terms' entry runs the search looked up (see StructuredSearchOutcome).
  std::vector<TermEntryRange>& term_ranges() { return term_ranges_; }

  Result<void, Failure> run(MemoryReservation& reservation, uint64_t base) {
    QE_STRUCT_POLL(control_);
    length_column_ = choose_length_column(region_, stats_.field_weights);
    const size_t expansions = stats_.expansions.size();
    if (expansions > kU32Max) return Err(budget_overflow());  // ClauseHeap keys hold 32-bit clause indexes
    std::optional<uint64_t> running = add(base, mul(kExpansionBytes, expansions));
    if (auto r = resize(reservation, running); !r) return r;
    clauses_.reserve(expansions);
    heap_.reserve(expansions);
    term_ranges_.assign(stats_.term_texts.size(), kTermRangeNotLooked);
    size_t next_entry = 0;  // the end of the last term's entry run
    for (size_t j = 0; j < expansions; ++j) {
      if (j % 64 == 0) QE_STRUCT_POLL(control_);
      if (j >= stats_.document_frequencies.size() || stats_.document_frequencies[j] == 0) continue;
      const TermEntryRange range = term_entry_range_from(region_, stats_.term_texts[j], next_entry);
      next_entry = range.second;
      if (j < term_ranges_.size()) term_ranges_[j] = range;
      const auto [fits, cursor_bytes] = estimate_cursor_bytes_in_range(region_, range, stats_.field_weights);
      const std::optional<uint64_t> with_cursors = fits ? add(running, cursor_bytes) : std::nullopt;
      if (auto r = resize(reservation, with_cursors); !r) return r;
      TermClause opened = take_spare_clause();
      auto reopened = reopen_term_clause_in_range(opened, region_, range, stats_.field_weights, countdown_);
      if (!reopened) return Err(Failure(reopened.error()));
      if (!*reopened || !opened.has_doc) {
        keep_spare_clause(std::move(opened));
        if (auto r = resize(reservation, running); !r) return r;
        continue;
      }
      running = with_cursors;
      StructuredClause c{std::move(opened), 0.0, static_cast<double>(stats_.expansions[j].weight) / 1000.0,
                         std::nullopt, -1, std::nullopt};
      c.clause.params = stats_.term_parameters[j];
      auto bound = compute_clause_upper_bound(c.clause, c.clause.params, countdown_);
      if (!bound) return Err(Failure(bound.error()));
      c.upper_bound = *bound;
      c.bound = bound_term(c.upper_bound, c.expansion_weight);
      moved_.push_back({c.clause.doc, clauses_.size()});
      clauses_.push_back(std::move(c));
    }
    heap_.push_all(moved_);
    irregular_.assign(clauses_.size(), 0);
    irregular_clauses_ = 0;
    total_cursors_ = 0;
    for (size_t i = 0; i < clauses_.size(); ++i) {
      note_regularity(i);
      total_cursors_ += clauses_[i].clause.cursors.size();
    }
    bound_terms_.clear();
    positive_bounds_ = true;
    for (const StructuredClause& c : clauses_) {
      bound_terms_.push_back(c.bound.value_or(0.0));
      if (c.bound && !(*c.bound > 0.0)) positive_bounds_ = false;
    }
    clause_marks_.assign((clauses_.size() + 63) / 64, 0);
    auto finished = main_loop();
    for (const StructuredClause& c : clauses_) {
      for (const PostingCursor& cursor : c.clause.cursors) {
        outcome_.blocks_decoded = saturating_add_u64(outcome_.blocks_decoded, cursor.blocks_decoded);
        outcome_.blocks_skipped = saturating_add_u64(outcome_.blocks_skipped, cursor.blocks_skipped);
      }
    }
    return finished;
  }

  ~SegmentSearch() {
    for (StructuredClause& c : clauses_) keep_spare_clause(std::move(c.clause));
  }

 private:
  Result<void, Failure> main_loop() {
    while (true) {
      QE_STRUCT_POLL(control_);
      if (heap_.empty()) return Ok{};
      const uint32_t d = heap_.top().first;
      if (!top_.full()) {
        if (auto r = score(d); !r) return r;
        continue;
      }
      const double theta = top_.threshold();
      bool block_check = !below(bound_sum_at_smallest(), theta);
      if (!block_check) {
        auto pivot = find_pivot(theta);
        if (!pivot) return Err(pivot.error());
        if (!pivot->has_value()) return Ok{};  // nothing left can reach the threshold
        if (**pivot != d) {
          if (auto r = advance_heap(**pivot); !r) return r;
          continue;
        }
      }
      // Block check at d.
      std::optional<uint32_t> window;
      double block_bound = 0.0;
      auto checked = irregular_clauses_ == 0 ? block_check_on_smallest(d, window, block_bound)
                                             : block_check_over_all(d, window, block_bound);
      if (!checked) return Err(checked.error());
      if (!below(block_bound, theta)) {
        if (auto r = score(d); !r) return r;
        continue;
      }
      if (!window.has_value() || *window == kU32Max) return Ok{};
      if (auto r = advance_heap(*window + 1); !r) return r;
    }
  }

  // The first remaining document whose bound sum reaches theta; none when no
  // document can. Called when the smallest document's sum is below theta.
  //
  // The partition point is that of a binary search over the heap's distinct
  // documents in ascending order, with the countdown steps such a search
  // takes: one per heap entry to list them, one per halving. As long as
  // every bound term is positive, a sum over more clauses is never smaller
  // (adding a positive term and rounding up only grows it), so the
  // documents whose sum is below theta come first and the partition point
  // can be found by walking from the second document instead: the pivot is
  // most often one of the next few documents.
  Result<std::optional<uint32_t>, Failure> find_pivot(double theta) {
    const size_t n = heap_.size();
    if (n == 0) return std::optional<uint32_t>();
    const size_t distinct = heap_.distinct_documents();
    if (auto r = tick_steps(n + static_cast<size_t>(std::bit_width(distinct - 1))); !r) return Err(r.error());
    if (!positive_bounds_) return std::optional<uint32_t>(pivot_by_bisection(theta));
    return pivot_by_scan(theta);
  }

  // The same partition point when every bound term is positive: the
  // documents after the smallest, in ascending order, until the first whose
  // sum reaches theta. A plain running sum in heap order decides each one
  // unless it lies within its rounding slack of theta: the exact sum (in
  // clause order, rounded up) is never below the real sum and exceeds it by
  // less than 5 n units in the last place, and the plain sum is within n
  // units of it, so only a sum that close needs the exact one.
  std::optional<uint32_t> pivot_by_scan(double theta) {
    const size_t n = heap_.size();
    const bool plain_decides = theta > 0x1p-900 && theta < 0x1p900;
    const double slack = static_cast<double>(n + 2) * 0x1p-45;
    double plain = 0.0;
    size_t i = 0;
    const uint32_t smallest = heap_.ascending(0).first;
    for (; i < n && heap_.ascending(i).first == smallest; ++i) plain += bound_terms_[heap_.ascending(i).second];
    while (i < n) {
      const uint32_t x = heap_.ascending(i).first;
      for (; i < n && heap_.ascending(i).first == x; ++i) plain += bound_terms_[heap_.ascending(i).second];
      bool reaches;
      if (plain_decides && plain * (1.0 + slack) < theta)
        reaches = false;
      else if (plain_decides && plain < 0x1p900 && plain * (1.0 - slack) >= theta)
        reaches = true;
      else
        reaches = !below(bound_sum_through_entry(i - 1), theta);
      if (reaches) return x;
    }
    return std::nullopt;
  }

  // The same partition point by the binary search itself, over the distinct
  // documents in ascending order (its steps already counted); none when no
  // document reaches theta.
  std::optional<uint32_t> pivot_by_bisection(double theta) {
    std::vector<uint32_t>& docs = pivot_docs_;
    docs.clear();
    for (size_t i = 0; i < heap_.size(); ++i)
      if (docs.empty() || docs.back() != heap_.ascending(i).first) docs.push_back(heap_.ascending(i).first);
    const size_t n = docs.size();
    size_t size = n, base = 0;
    while (size > 1) {
      const size_t half = size / 2;
      if (below(bound_sum_through(clauses_, docs[base + half]), theta)) base += half;
      size -= half;
    }
    const size_t result = below(bound_sum_through(clauses_, docs[base]), theta) ? base + 1 : base;
    if (result == n) return std::nullopt;
    return docs[result];
  }

  // S(x) for x the document of the i-th smallest heap entry: the bound terms
  // of the clauses whose document is at most x (the heap's entries up to the
  // last one with x), summed in clause order.
  double bound_sum_through_entry(size_t i) {
    const uint32_t x = heap_.ascending(i).first;
    size_t end = i + 1;
    while (end < heap_.size() && heap_.ascending(end).first == x) ++end;
    for (size_t j = 0; j < end; ++j) {
      const uint64_t c = heap_.ascending(j).second;
      clause_marks_[c / 64] |= uint64_t{1} << (c % 64);
    }
    double sum = 0.0;
    for (size_t w = 0; w < clause_marks_.size(); ++w) {
      for (uint64_t bits = clause_marks_[w]; bits != 0; bits &= bits - 1) {
        const double t = bound_terms_[w * 64 + static_cast<size_t>(std::countr_zero(bits))];
        if (t != 0.0) sum = next_up(sum + t);
      }
      clause_marks_[w] = 0;
    }
    return sum;
  }

  // S(d) for d the smallest heap document: the clauses on d are the heap's
  // smallest entries, already in clause order.
  double bound_sum_at_smallest() const {
    const uint32_t d = heap_.top().first;
    double sum = 0.0;
    for (size_t i = 0; i < heap_.size() && heap_.ascending(i).first == d; ++i) {
      const double t = bound_terms_[heap_.ascending(i).second];
      if (t != 0.0) sum = next_up(sum + t);
    }
    return sum;
  }

  // n countdown steps in a row: a full check each time the count runs out.
  Result<void, Failure> tick_steps(uint64_t n) {
    while (n >= countdown_.remaining) {
      n -= countdown_.remaining;
      countdown_.remaining = kStopCheckInterval;
      QE_STRUCT_POLL(countdown_.control);
    }
    countdown_.remaining = static_cast<uint8_t>(countdown_.remaining - n);
    return Ok{};
  }

  Result<void, Failure> advance_heap(uint32_t target) {
    while (!heap_.empty() && heap_.top().first < target) {
      QE_STRUCT_TICK(countdown_);
      const uint64_t i = heap_.top().second;
      heap_.pop();
      if (i >= clauses_.size()) return Err(Failure(LexicalIndexError::weighted_cursor_slot_absent(i)));
      TermClause& clause = clauses_[i].clause;
      for (PostingCursor& cursor : clause.cursors) {
        QE_STRUCT_TICK(countdown_);
        seek_cursor_to_doc(cursor, target);
      }
      QE_STRUCT_STOP(next_clause_match(clause, countdown_));
      note_regularity(i);
      if (clause.has_doc) moved_.push_back({clause.doc, i});
    }
    // Every clause moved lands at or after the target, so none is popped
    // again above: they go back together.
    heap_.push_all(moved_);
    return Ok{};
  }

  // The block check at d: into `w` (none at the call) the last document of
  // the window in which no cursor changes block or moves past d's block
  // (none when no cursor bounds it), into `sum` (0 at the call) the
  // block-level bound sum at d. Written through references: a returned pair
  // of an optional and a double is assembled from partial stores and read
  // back whole, which stalls.

  // Over every clause and cursor.
  Result<void, Failure> block_check_over_all(uint32_t d, std::optional<uint32_t>& w, double& sum) {
    for (const StructuredClause& c : clauses_) {
      for (const PostingCursor& cursor : c.clause.cursors) {
        QE_STRUCT_TICK(countdown_);
        take_window_end(w, cursor, d);
      }
    }
    for (const StructuredClause& c : clauses_) {
      auto v = compute_clause_block_bound_at(c.clause, d, countdown_);
      if (!v) return Err(Failure(v.error()));
      if (auto t = bound_term(*v, c.expansion_weight)) sum = next_up(sum + *t);
    }
    return Ok{};
  }

  // The same when every cursor is regular (see note_regularity): a clause
  // whose document is after d then has all its cursors exhausted or after
  // d, so it bounds the window by its document - 1 and adds nothing to the
  // block bound. Only the clauses on d, the heap's smallest entries (in
  // clause order), are looked at; the countdown takes the steps of the walk
  // over every cursor all the same.
  Result<void, Failure> block_check_on_smallest(uint32_t d, std::optional<uint32_t>& w, double& sum) {
    size_t on_d = 0;
    uint64_t cursors_on_d = 0;
    for (; on_d < heap_.size() && heap_.ascending(on_d).first == d; ++on_d)
      cursors_on_d += clauses_[heap_.ascending(on_d).second].clause.cursors.size();
    if (auto r = tick_steps(total_cursors_ + (total_cursors_ - cursors_on_d)); !r) return Err(r.error());
    if (on_d < heap_.size()) w = heap_.ascending(on_d).first - 1;
    for (size_t i = 0; i < on_d; ++i)
      for (const PostingCursor& cursor : clauses_[heap_.ascending(i).second].clause.cursors)
        take_window_end(w, cursor, d);
    for (size_t i = 0; i < on_d; ++i)
      if (auto r = add_block_bound_term(clauses_[heap_.ascending(i).second], d, sum); !r) return r;
    return Ok{};
  }

  // Adds the block bound term at d of a clause on d to `sum`. A clause of
  // one cursor that sits on d inside its loaded block (by the block table)
  // has the bound of that block alone: it is kept with the clause and reused
  // while the cursor stays in the block, counting the one step its
  // computation counts.
  Result<void, Failure> add_block_bound_term(StructuredClause& c, uint32_t d, double& sum) {
    const TermClause& clause = c.clause;
    int64_t block = -1;
    if (clause.cursors.size() == 1 && clause.weights.size() == 1) {
      const PostingCursor& cursor = clause.cursors[0];
      const uint64_t current = static_cast<uint64_t>(cursor.current_block);
      if (!cursor.exhausted() && cursor.position < cursor.block_postings && cursor.doc() == d &&
          cursor_block_readable(cursor, current, 4) && cursor_block_last_doc(cursor, current) >= d)
        block = cursor.current_block;
    }
    if (block >= 0 && block == c.memo_block) {
      QE_STRUCT_TICK(countdown_);
    } else {
      auto v = compute_clause_block_bound_at(clause, d, countdown_);
      if (!v) return Err(Failure(v.error()));
      c.memo_term = bound_term(*v, c.expansion_weight);
      c.memo_block = block;
    }
    if (c.memo_term) sum = next_up(sum + *c.memo_term);
    return Ok{};
  }

  // One cursor's bound on the window: its document - 1 when that is after
  // d, else the last document of the block that holds d (the current block,
  // or the first later one whose last document reaches d), if any.
  static void take_window_end(std::optional<uint32_t>& w, const PostingCursor& cursor, uint32_t d) {
    auto take = [&](uint32_t v) { w = w ? std::min(*w, v) : v; };
    if (cursor.exhausted()) return;
    if (cursor.positioned() && cursor.doc() > d) {
      take(cursor.doc() - 1);
      return;
    }
    const uint64_t current = static_cast<uint64_t>(cursor.current_block);
    uint64_t block = current;
    if (!cursor_block_readable(cursor, current, 4) || cursor_block_last_doc(cursor, current) < d)
      block = find_cursor_block(cursor, current + 1, d);
    if (block >= cursor.block_count || !cursor_block_readable(cursor, block, 4)) return;
    take(cursor_block_last_doc(cursor, block));
  }

  // A clause is regular when each of its cursors is exhausted or sits on a
  // posting of its loaded block; after a move it then lies on the smallest
  // document of its cursors. Checked after every move of the clause.
  void note_regularity(uint64_t i) {
    const bool regular = std::all_of(clauses_[i].clause.cursors.begin(), clauses_[i].clause.cursors.end(),
                                     [](const PostingCursor& c) { return c.exhausted() || c.position < c.block_postings; });
    if (regular != static_cast<bool>(irregular_[i])) return;
    irregular_[i] = !regular;
    if (regular)
      --irregular_clauses_;
    else
      ++irregular_clauses_;
  }

  Result<void, Failure> score(uint32_t d) {
    uint32_t length;
    if (length_column_ != nullptr && d < length_column_->size()) {
      length = (*length_column_)[d];
    } else {
      auto computed = compute_weighted_row_length(region_, d, stats_.field_weights, countdown_);
      if (!computed) return Err(Failure(computed.error()));
      length = *computed;
    }
    double total = 0.0;
    while (!heap_.empty() && heap_.top().first == d) {
      QE_STRUCT_TICK(countdown_);
      const uint64_t i = heap_.top().second;
      heap_.pop();
      if (i >= clauses_.size()) return Err(Failure(LexicalIndexError::weighted_cursor_slot_absent(i)));
      StructuredClause& c = clauses_[i];
      outcome_.clause_scorings = saturating_add_u64(outcome_.clause_scorings, 1);
      auto tf = compute_clause_weighted_tf(c.clause, countdown_);
      if (!tf) return Err(Failure(tf.error()));
      const double s = score_bm25_term(c.clause.params, tf->value_or(0), length);
      QE_STRUCT_STOP(advance_clause_cursors_past_doc(c.clause.cursors, d, countdown_));
      QE_STRUCT_STOP(next_clause_match(c.clause, countdown_));
      note_regularity(i);
      if (c.clause.has_doc) moved_.push_back({c.clause.doc, i});
      total = total + s * c.expansion_weight;
    }
    heap_.push_all(moved_);  // all past d, so after the loop
    outcome_.documents_scored = saturating_add_u64(outcome_.documents_scored, 1);
    if (!selected_.contains(d)) return Ok{};
    if (verifier_ != nullptr) {
      auto matched = match_phrase_in_row(*verifier_, ordinal_, d, control_);
      if (!matched) return Err(Failure(std::move(matched).error()));
      if (!*matched) return Ok{};
    }
    top_.offer(ordinal_, d, total, high_water_);
    return Ok{};
  }

  const LexicalRegion& region_;
  const StructuredTermStatistics& stats_;
  const ::Roaring& selected_;
  const uint32_t ordinal_;
  const QueryControl* control_;
  PhraseVerifier* verifier_;
  LexicalTopK& top_;
  uint64_t& high_water_;
  StructuredSearchOutcome& outcome_;
  StopCountdown countdown_;
  const std::vector<uint32_t>* length_column_ = nullptr;
  std::vector<StructuredClause> clauses_;
  std::vector<TermEntryRange> term_ranges_;
  Positions heap_;
  std::vector<ClausePosition> moved_;  // clauses popped and moved on, put back together
  std::vector<uint32_t> pivot_docs_;  // the bisection's list, reused
  std::vector<double> bound_terms_;   // per clause: its bound term, 0 when it has none
  bool positive_bounds_ = true;       // every bound term is above 0
  std::vector<uint64_t> clause_marks_;  // one bit per clause, clear between sums
  std::vector<uint8_t> irregular_;      // per clause: not regular (see note_regularity)
  size_t irregular_clauses_ = 0;
  uint64_t total_cursors_ = 0;
};

}  // namespace

double structured_next_up(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

Result<StructuredSearchOutcome, StructuredQueryError> execute_structured_lexical_query(
    const LexicalRankingSources& sources, const StructuredTermStatistics& statistics, uint64_t k,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control, PhraseVerifier* verifier,
    MemoryReservation& reservation) {
  QE_STRUCT_POLL(control);
  StopCountdown countdown{control};
  // One selected-row entry per source: a missing entry would let deleted
  // rows, which the postings still name, through.
  if (auto r = check_selected_row_sets(sources, selected_rows, countdown); !r) return Err(Failure(std::move(r).error()));
  StructuredSearchOutcome outcome;
  uint64_t documents = 0;
  for (const auto& live : sources.live_rows) documents = saturating_add_u64(documents, live->alive_row_count);
  const uint64_t kept = std::min(k, documents);
  if (kept == 0) return outcome;
  if (kept > (uint64_t{1} << 60) - 2) return Err(budget_overflow());
  const uint64_t base = (kept + 1) * kHitBytes;
  if (auto r = resize(reservation, base); !r) return Err(r.error());
  LexicalTopK top(kept);
  uint64_t high_water = 0;
  const size_t segments = std::min(sources.regions.size(), sources.live_rows.size());
  for (size_t p = 0; p < segments; ++p) {
    const ::Roaring& selected = selected_rows[p] != nullptr ? *selected_rows[p] : sources.live_rows[p]->alive_rows;
    const uint32_t ordinal = static_cast<uint32_t>(std::min<uint64_t>(p, kU32Max));
    auto search_with = [&]<class Positions>(Positions*) -> Result<void, Failure> {
      SegmentSearch<Positions> search(*sources.regions[p], statistics, selected, ordinal, control, verifier, top,
                                      high_water, outcome);
      if (auto r = search.run(reservation, base); !r) return Err(r.error());
      outcome.term_ranges.push_back(std::move(search.term_ranges()));
      return Ok{};
    };
    const auto searched = statistics.expansions.size() <= kMostSortedClauses
                              ? search_with(static_cast<SortedClausePositions*>(nullptr))
                              : search_with(static_cast<ClauseHeap*>(nullptr));
    if (!searched) return Err(searched.error());
  }
  if (auto r = resize(reservation, base); !r) return Err(r.error());
  QE_STRUCT_POLL(control);
  outcome.hits = top.take_hits();
  return outcome;
}

}  // namespace qe
