/*
 * Merges the postings of one term across several weighted fields into a single stream of matching
 * documents, a clause. A clause is opened or reopened over an entry range, its cursors are
 * rewound, and next_clause_match then settles it on the lowest document whose weighted frequency
 * reaches 1000, which is one full occurrence. To go on, a caller first moves the cursors, by
 * stepping or seeking, and then asks for the match again. The bound functions read list or block
 * maxima without moving a cursor. Loops over entries and cursors tick a shared countdown so that a
 * long walk can be stopped.
 */
#include "fts/term_clause.h"

#include <algorithm>

namespace qe {

namespace {

// For functions that return a Result: spends one step and leaves the function with the stop as its
// error. The do/while makes it a single statement, so it also works under an unbraced if.
#define QE_STEP(countdown)                                                  \
  do {                                                                      \
    if (auto stop_ = tick_stop_countdown(countdown)) return Err(*stop_);    \
  } while (0)
// The same step for functions that return a Stop, where the stop itself is the return value.
#define QE_STEP_STOP(countdown)                                             \
  do {                                                                      \
    if (auto stop_ = tick_stop_countdown(countdown)) return stop_;          \
  } while (0)

// Turns a reversed or out-of-bounds range into the empty {0, 0}, so a caller that loops over the
// result does not index past the entries. With 10 entries, {8, 12} becomes {0, 0} and the term
// counts as absent.
std::pair<size_t, size_t> consistent(const LexicalRegion& region, std::pair<size_t, size_t> range) {
  const auto [first, end] = range;
  if (end < first || end > region.entries.size()) return {0, 0};
  return {first, end};
}
std::pair<size_t, size_t> consistent_range(const LexicalRegion& region, std::string_view term) {
  return consistent(region, find_term_entry_range(region, term));
}

// Derives the flags that choose the path in next_clause_match. Cursors and weights must already be
// filled in parallel, and the call must be repeated whenever they change. It also drops any
// current document and memo, so a match has to be found afterwards.
void set_clause_flags(TermClause& c) {
  c.single_unit_weight = c.cursors.size() == 1 && c.weights[0] == 1000;
  c.all_unit_or_more = std::all_of(c.weights.begin(), c.weights.end(), [](uint64_t w) { return w >= 1000; });
  c.has_doc = false;
  c.tf_memo_valid = false;
}

// Sum of tf x weight over the cursors on `doc`, saturating.
Result<uint64_t, InterruptReason> weighted_sum_at(TermClause& clause, uint32_t doc, StopCountdown& countdown) {
  uint64_t sum = 0;
  for (size_t i = 0; i < clause.cursors.size(); ++i) {
    QE_STEP(countdown);
    PostingCursor& c = clause.cursors[i];
    // Cursors on other documents add nothing. With frequency 2 at weight 1500 and 1 at weight 500
    // on the document, the sum is 3000 + 500 = 3500.
    if (!c.positioned() || c.doc() != doc) continue;
    sum = saturating_add_u64(sum, saturating_mul_u64(cursor_term_frequency(c), clause.weights[i]));
  }
  return sum;
}

}  // namespace

// The sort is stable and unique keeps the first of equal neighbours, so the entry listed first
// wins for a repeated field: (7, 500), (3, 1000), (7, 2000) becomes (3, 1000), (7, 500).
void sort_dedup_field_weights(std::vector<FieldWeight>& weights) {
  std::stable_sort(weights.begin(), weights.end(),
                   [](const FieldWeight& a, const FieldWeight& b) { return a.field < b.field; });
  weights.erase(std::unique(weights.begin(), weights.end(),
                            [](const FieldWeight& a, const FieldWeight& b) { return a.field == b.field; }),
                weights.end());
}

// An unlisted field and a field listed at weight 0 both give 0, which is why the callers can leave
// out both with one test.
uint32_t field_weight_of(std::span<const FieldWeight> weights, uint16_t field) {
  for (const FieldWeight& w : weights)
    if (w.field == field) return w.weight;
  return 0;
}

TermEntryRange term_entry_range(const LexicalRegion& region, std::string_view term) {
  return consistent_range(region, term);
}

TermEntryRange term_entry_range_from(const LexicalRegion& region, std::string_view term, size_t from) {
  return consistent(region, find_term_entry_range_from(region, term, from));
}

Result<std::optional<TermClause>, InterruptReason> open_term_clause(const LexicalRegion& region,
                                                                    std::string_view term,
                                                                    std::span<const FieldWeight> weights,
                                                                    StopCountdown& countdown) {
  return open_term_clause_in_range(region, consistent_range(region, term), weights, countdown);
}

Result<std::optional<TermClause>, InterruptReason> open_term_clause_in_range(const LexicalRegion& region,
                                                                             TermEntryRange range,
                                                                             std::span<const FieldWeight> weights,
                                                                             StopCountdown& countdown) {
  TermClause clause;
  QE_TRY(const bool opened, reopen_term_clause_in_range(clause, region, range, weights, countdown));
  if (!opened) return std::optional<TermClause>();
  return std::optional<TermClause>(std::move(clause));
}

namespace {

// The cursors of reopen_term_clause_in_range, opened but not yet rewound,
// and the clause's flags: whether any opened.
Result<bool, InterruptReason> reopen_clause_cursors(TermClause& clause, const LexicalRegion& region,
                                                    TermEntryRange range, std::span<const FieldWeight> weights,
                                                    StopCountdown& countdown) {
  const auto [first, end] = range;
  // A first pass counts the weighted entries so that the weights are reserved once. A stop in this
  // pass leaves the clause as it was.
  size_t kept = 0;
  for (size_t i = first; i < end; ++i) {
    QE_STEP(countdown);
    if (field_weight_of(weights, region.entries[i].field) != 0) ++kept;
  }
  QE_STEP(countdown);
  // The vectors are taken out before the clause is reset so that their storage, and that of the
  // cursors in them, can be used again. A stop in the second pass leaves the clause without
  // cursors.
  std::vector<PostingCursor> cursors = std::move(clause.cursors);
  std::vector<uint64_t> cursor_weights = std::move(clause.weights);
  // This also resets the clause's params. A caller that uses compute_clause_block_bound_at has to
  // set them again after a reopening.
  clause = TermClause{};
  cursor_weights.clear();
  cursor_weights.reserve(kept);
  size_t open = 0;
  for (size_t i = first; i < end; ++i) {
    QE_STEP(countdown);
    const uint32_t w = field_weight_of(weights, region.entries[i].field);
    if (w == 0) continue;
    if (open == cursors.size()) cursors.emplace_back();
    // An entry that does not open leaves open unchanged, so the next entry takes the same slot.
    // Cursors and weights therefore stay parallel, with no gaps.
    if (!reopen_posting_cursor(cursors[open], region, i, w)) continue;
    ++open;
    cursor_weights.push_back(w);
  }
  // Drops cursors left from an earlier, wider use: with 3 old cursors and 2 opened now, the third
  // goes, as its weight is no longer in the list.
  cursors.resize(open);
  clause.cursors = std::move(cursors);
  clause.weights = std::move(cursor_weights);
  if (clause.cursors.empty()) return false;
  set_clause_flags(clause);
  return true;
}

// Rewinds every cursor, then moves the clause to its first match.
Stop rewind_clause(TermClause& clause, StopCountdown& countdown) {
  for (PostingCursor& c : clause.cursors) {
    QE_STEP_STOP(countdown);
    rewind_cursor(c);
  }
  return next_clause_match(clause, countdown);
}

}  // namespace

// False means that no entry with a weight could be opened; the clause then has no cursors and no
// document.
Result<bool, InterruptReason> reopen_term_clause_in_range(TermClause& clause, const LexicalRegion& region,
                                                          TermEntryRange range, std::span<const FieldWeight> weights,
                                                          StopCountdown& countdown) {
  QE_TRY(const bool opened, reopen_clause_cursors(clause, region, range, weights, countdown));
  if (!opened) return false;
  if (auto stop = rewind_clause(clause, countdown)) return Err(*stop);
  return true;
}

Result<bool, InterruptReason> reopen_term_clause_at(TermClause& clause, const LexicalRegion& region,
                                                    TermEntryRange range, std::span<const FieldWeight> weights,
                                                    uint32_t target, StopCountdown& countdown) {
  QE_TRY(const bool opened, reopen_clause_cursors(clause, region, range, weights, countdown));
  if (!opened) return false;
  // A weight below 1000 can make the first match step cursors past documents whose sum is too low,
  // so rewind, match and seek have to run one after the other.
  if (!clause.all_unit_or_more) {
    if (auto stop = rewind_clause(clause, countdown)) return Err(*stop);
    if (auto stop = seek_clause_to_doc(clause, target, countdown)) return Err(*stop);
    return true;
  }
  // With every weight at 1000 or more the first match moves no cursor, so
  // each cursor goes from its rewind straight to the target. The steps are
  // those of the rewind, the first match and the seek.
  const uint64_t n = clause.cursors.size();
  bool first_found = false;
  uint32_t first_doc = 0;  // the first match's document, which a clause without a later one keeps
  for (PostingCursor& c : clause.cursors) {
    QE_STEP(countdown);
    const std::optional<uint32_t> rewound = rewind_and_seek_cursor(c, target);
    // Keeps the lowest document seen at the rewinds, which is what the first match would have
    // settled on.
    if (rewound && (!first_found || *rewound < first_doc)) first_doc = *rewound, first_found = true;
  }
  clause.has_doc = first_found;
  clause.doc = first_doc;
  // next_clause_match takes no steps for a single cursor at weight 1000 and one per cursor
  // otherwise. Charging them here, with n more for the seek, keeps the countdown equal to that of
  // the longer path.
  const uint64_t match_steps = clause.single_unit_weight ? 0 : n;
  if (auto stop = tick_stop_countdown_by(countdown, match_steps + n)) return Err(*stop);
  if (auto stop = next_clause_match(clause, countdown)) return Err(*stop);
  return true;
}

// Answers what reopen_term_clause_at would find at the target without building a clause. No value
// means that the probe cannot tell and the caller has to do the reopening itself; a probe with
// opened false means that there is nothing to open.
std::optional<ClauseRowProbe> probe_term_clause_at(const LexicalRegion& region, TermEntryRange range,
                                                   std::span<const FieldWeight> weights, uint32_t target) {
  const auto [first, end] = range;
  if (end < first || end > region.entries.size()) return std::nullopt;
  ClauseRowProbe probe;
  uint64_t open = 0, last_weight = 0;
  for (size_t i = first; i < end; ++i) {
    const uint32_t w = field_weight_of(weights, region.entries[i].field);
    if (w == 0) continue;
    // Below 1000 a posting on the target need not be a match by itself, so one cursor's landing
    // there would not settle the question.
    if (w < 1000) return std::nullopt;
    const std::optional<CursorSeekProbe> cursor = probe_fresh_cursor_seek(region, i, target);
    if (!cursor) return std::nullopt;
    ++open;
    last_weight = w;
    // At weights of 1000 or more, one cursor on the target is enough for the clause to hold it.
    probe.holds = probe.holds || cursor->on_target;
    probe.blocks_decoded = saturating_add_u64(probe.blocks_decoded, cursor->blocks_decoded);
    probe.blocks_skipped = saturating_add_u64(probe.blocks_skipped, cursor->blocks_skipped);
  }
  // The reopening's steps (see reopen_clause_cursors and
  // reopen_term_clause_at): two walks over the entries and one more, then
  // per cursor its rewind, the first match's and the seek's steps, and the
  // last match's.
  const uint64_t entries = end - first;
  const bool single_unit = open == 1 && last_weight == 1000;
  // With 3 entries of which 2 open, this is 2 * 3 + 1 + 4 * 2 = 15 steps.
  const uint64_t steps = 2 * entries + 1 + (open == 0 ? 0 : (single_unit ? 2 : 4) * open);
  // The probe has no countdown to tick, so it declines once the reopening would take as many steps
  // as a check interval.
  if (steps >= kStopCheckInterval) return std::nullopt;
  probe.opened = open > 0;
  return probe;
}

// Moves only the cursors that stand on doc; those further on keep their place. Since all cursors
// on doc step together, a document found in several fields is passed once.
Stop advance_clause_cursors_past_doc(std::span<PostingCursor> cursors, uint32_t doc, StopCountdown& countdown) {
  for (PostingCursor& c : cursors) {
    QE_STEP_STOP(countdown);
    if (!c.positioned() || c.doc() != doc) continue;
    step_cursor(c);
  }
  return std::nullopt;
}

// A linear scan over the cursors' current documents. The pair is (false, 0) when none is
// positioned, so the flag must be read before the document: 0 is also a possible row.
Result<std::pair<bool, uint32_t>, InterruptReason> min_clause_cursor_doc(std::span<PostingCursor> cursors,
                                                                          StopCountdown& countdown) {
  bool found = false;
  uint32_t best = 0;
  for (const PostingCursor& c : cursors) {
    QE_STEP(countdown);
    if (!c.positioned()) continue;
    const uint32_t d = c.doc();
    if (!found || d < best) best = d, found = true;
  }
  return std::make_pair(found, best);
}

// Works from where the cursors stand now and does not leave the current document by itself: called
// twice without a step or seek between, it finds the same match again.
Stop next_clause_match(TermClause& clause, StopCountdown& countdown) {
  clause.tf_memo_valid = false;
  // A single cursor at weight 1000 is the match itself, so there is no scan and no step. When it
  // runs out, has_doc turns false and doc keeps its old value.
  if (clause.all_unit_or_more && clause.single_unit_weight) {
    const PostingCursor* c = clause.cursors.empty() ? nullptr : &clause.cursors[0];
    clause.has_doc = c != nullptr && c->positioned();
    if (clause.has_doc) clause.doc = c->doc();
    return std::nullopt;
  }
  // Each weight is at least 1000, so one occurrence in one field already reaches the threshold and
  // the lowest document matches without a sum.
  if (clause.all_unit_or_more) {
    auto m = min_clause_cursor_doc(clause.cursors, countdown);
    if (!m.ok()) return m.error();
    clause.has_doc = m->first;
    clause.doc = m->second;
    return std::nullopt;
  }
  while (true) {
    auto m = min_clause_cursor_doc(clause.cursors, countdown);
    if (!m.ok()) return m.error();
    if (!m->first) {
      clause.has_doc = false;
      return std::nullopt;
    }
    const uint32_t d = m->second;
    auto sum = weighted_sum_at(clause, d, countdown);
    if (!sum.ok()) return sum.error();
    // At weight 500, a document with frequency 1 sums to 500 and is passed over, while frequency 2
    // gives 1000 and matches.
    if (*sum >= 1000) {
      clause.has_doc = true;
      clause.doc = d;
      // The sum is already at hand, so it is kept for compute_clause_weighted_tf, which then need
      // not walk the cursors again.
      clause.tf_memo = weighted_units(*sum);
      clause.tf_memo_valid = true;
      return std::nullopt;
    }
    // Without this move the next round would find the same minimum and the loop would not end.
    if (auto stop = advance_clause_cursors_past_doc(clause.cursors, d, countdown)) return stop;
  }
}

// Seeks each cursor on its own and then settles the clause again, since the fields may land on
// different documents. The match may lie beyond target, so a caller has to compare clause.doc.
Stop seek_clause_to_doc(TermClause& clause, uint32_t target, StopCountdown& countdown) {
  for (PostingCursor& c : clause.cursors) {
    QE_STEP_STOP(countdown);
    seek_cursor_to_doc(c, target);
  }
  return next_clause_match(clause, countdown);
}

// Gives no value when the clause has no current document. Otherwise the sum is worked out at most
// once per match, because next_clause_match clears the memo.
Result<std::optional<uint32_t>, InterruptReason> compute_clause_weighted_tf(TermClause& clause,
                                                                            StopCountdown& countdown) {
  if (!clause.has_doc) return std::optional<uint32_t>();
  if (clause.tf_memo_valid) return std::optional<uint32_t>(clause.tf_memo);
  QE_TRY(const uint64_t sum, weighted_sum_at(clause, clause.doc, countdown));
  clause.tf_memo = weighted_units(sum);
  clause.tf_memo_valid = true;
  return std::optional<uint32_t>(clause.tf_memo);
}

double bm25_bound_score(const Bm25TermParams& params, uint64_t tf_bound, uint64_t length_bound) {
  // A length still at UINT64_MAX means that no cursor contributed, so nothing is left to score and
  // the bound is 0.
  if (length_bound == UINT64_MAX || tf_bound == 0) return 0.0;
  // The clamp comes before the narrowing: a bound of 4294967296 would otherwise turn into
  // frequency 0 and give far too low a score.
  const uint32_t tf = tf_bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tf_bound);
  const uint32_t length = length_bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length_bound);
  return score_bm25_term(params, tf, length);
}

// Pairs the largest frequency with the smallest length, since BM25 rises with the one and falls
// with the other. Frequencies are rounded up and lengths down, so rounding can only raise the
// bound. Maximum frequencies 3 and 4 at weights 1000 and 500 give 3 + 2 = 5; minimum lengths 20
// and 30 give min(20, 15) = 15.
Result<double, InterruptReason> compute_clause_upper_bound(const TermClause& clause, const Bm25TermParams& params,
                                                           StopCountdown& countdown) {
  uint64_t tf = 0, length = UINT64_MAX;
  const size_t n = std::min(clause.cursors.size(), clause.weights.size());
  for (size_t i = 0; i < n; ++i) {
    QE_STEP(countdown);
    const PostingCursor& c = clause.cursors[i];
    // An exhausted cursor has no posting left to add, so the bound gets tighter as fields run out
    // and holds only for documents still ahead.
    if (c.exhausted()) continue;
    tf = saturating_add_u64(tf, weighted_ceil(c.list_max_tf, clause.weights[i]));
    length = std::min(length, weighted_floor(c.list_min_length, clause.weights[i]));
  }
  return bm25_bound_score(params, tf, length);
}

// The same pairing from the maxima of the cursors' current blocks. It is tighter than the list
// bound but says nothing about documents beyond those blocks.
Result<double, InterruptReason> compute_clause_block_bound(const TermClause& clause, const Bm25TermParams& params,
                                                           StopCountdown& countdown) {
  uint64_t tf = 0, length = UINT64_MAX;
  const size_t n = std::min(clause.cursors.size(), clause.weights.size());
  for (size_t i = 0; i < n; ++i) {
    QE_STEP(countdown);
    const PostingCursor& c = clause.cursors[i];
    if (c.exhausted()) continue;
    tf = saturating_add_u64(tf, weighted_ceil(c.block_max_tf, clause.weights[i]));
    length = std::min(length, weighted_floor(c.block_min_length, clause.weights[i]));
  }
  return bm25_bound_score(params, tf, length);
}

// Bounds the score at one target document from the block table alone: no cursor moves. Unlike the
// two bounds above, it takes the BM25 parameters from the clause, so those must be set first.
Result<double, InterruptReason> compute_clause_block_bound_at(const TermClause& clause, uint32_t target,
                                                              StopCountdown& countdown) {
  uint64_t tf = 0, length = UINT64_MAX;
  const size_t n = std::min(clause.cursors.size(), clause.weights.size());
  for (size_t i = 0; i < n; ++i) {
    QE_STEP(countdown);
    const PostingCursor& c = clause.cursors[i];
    if (c.exhausted()) continue;
    // A cursor already past the target has no posting for it, so its field adds nothing.
    if (c.position < c.block_postings && c.doc() > target) continue;
    const uint64_t current = static_cast<uint64_t>(c.current_block);
    uint64_t block = current;
    // A current block that ends before the target cannot hold it: with last document 90 and target
    // 120, the search starts at the following block.
    if (!cursor_block_readable(c, current, 4) || cursor_block_last_doc(c, current) < target)
      block = find_cursor_block(c, current + 1, target);
    // The whole entry has to be readable, not just the 4 bytes tested above, because the loads
    // below reach up to byte 32 of it.
    if (block >= c.block_count || !cursor_block_readable(c, block, kPostingBlockEntryBytes)) continue;
    const uint8_t* p = c.block_table.data() + block * kPostingBlockEntryBytes;
    tf = saturating_add_u64(tf, weighted_ceil(load_u32(p + 26), clause.weights[i]));
    length = std::min(length, weighted_floor(load_u16(p + 30), clause.weights[i]));
  }
  return bm25_bound_score(clause.params, tf, length);
}

// Counts the documents of rows that hold the term in at least one of the fields. The cursors live
// only for the call.
Result<uint32_t, InterruptReason> open_term_field_cursors(const LexicalRegion& region, std::string_view term,
                                                          std::span<const uint16_t> fields, const ::Roaring& rows,
                                                          const QueryControl* control) {
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  StopCountdown countdown{control, 63};
  std::vector<FieldWeight> weights;
  weights.reserve(fields.size());
  // At weight 1000 each posting is a match by itself, so next_clause_match takes one of its paths
  // without sums.
  for (uint16_t f : fields) weights.push_back({f, 1000});
  sort_dedup_field_weights(weights);
  auto [first, end] = consistent_range(region, term);
  TermClause clause;
  for (size_t i = first; i < end; ++i) {
    QE_STEP(countdown);
    if (field_weight_of(weights, region.entries[i].field) == 0) continue;
    auto cursor = open_posting_cursor(region, i, 1000);
    if (!cursor) continue;
    clause.cursors.push_back(std::move(*cursor));
    clause.weights.push_back(1000);
  }
  uint32_t count = 0;
  if (!clause.cursors.empty()) {
    set_clause_flags(clause);
    for (PostingCursor& c : clause.cursors) {
      QE_STEP(countdown);
      rewind_cursor(c);
    }
    if (auto stop = next_clause_match(clause, countdown)) return Err(*stop);
    while (clause.has_doc) {
      QE_STEP(countdown);
      // A document with the term in two fields is counted once, as the clause yields it once. The
      // count stops at UINT32_MAX instead of wrapping.
      if (rows.contains(clause.doc) && count != UINT32_MAX) ++count;
      // The step must come before the next match, or the clause would stay on this document.
      if (auto stop = advance_clause_cursors_past_doc(clause.cursors, clause.doc, countdown)) return Err(*stop);
      if (auto stop = next_clause_match(clause, countdown)) return Err(*stop);
    }
  }
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  return count;
}

std::pair<bool, uint64_t> estimate_term_cursor_bytes(const LexicalRegion& region, std::string_view term,
                                                     std::span<const FieldWeight> weights) {
  return estimate_cursor_bytes_in_range(region, consistent_range(region, term), weights);
}

// Counts the entries with a weight and charges each the same size: at 128 postings per block that
// is 128 * 8 + 208 = 1232 bytes, so two entries take 2464. The range is not checked here and must
// lie within the entries. The flag is false when the size does not fit 64 bits.
std::pair<bool, uint64_t> estimate_cursor_bytes_in_range(const LexicalRegion& region, TermEntryRange range,
                                                         std::span<const FieldWeight> weights) {
  const auto [first, end] = range;
  uint64_t c = 0;
  for (size_t i = first; i < end; ++i)
    if (field_weight_of(weights, region.entries[i].field) != 0) ++c;
  uint64_t per = 0, bytes = 0;
  if (__builtin_mul_overflow(uint64_t{region.postings_per_block}, 8, &per) ||
      __builtin_add_overflow(per, 208, &per) || __builtin_mul_overflow(c, per, &bytes))
    return {false, 0};
  return {true, bytes};
}

}  // namespace qe
