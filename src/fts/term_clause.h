// TermClause: the cursors of one query term over the fields it is searched
// in, each with its field weight in thousandths, moved together over the
// union of their documents in ascending row order.
//
// With every weight at least 1000 every posting is a match; with a lower
// weight a document matches only when its weighted tf, floor(sum of tf x
// weight / 1000), is at least 1. The clause also carries the term's BM25
// parameters and the list-level upper bound the pruning strategies compare
// with their threshold.
//
// Every loop here counts one step per cursor (or entry) visited on the
// caller's StopCountdown; a stop ends the operation at once and leaves the
// cursors where they were.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "fts/bm25.h"
#include "fts/control.h"
#include "fts/controlled_sort.h"
#include "fts/lexical_region.h"
#include "fts/posting_cursor.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

struct TermClause {
  std::vector<PostingCursor> cursors;
  std::vector<uint64_t> weights;
  bool has_doc = false;
  uint32_t doc = 0;
  bool tf_memo_valid = false;
  uint32_t tf_memo = 0;
  bool single_unit_weight = false;
  bool all_unit_or_more = false;
  Bm25TermParams params;
  double upper_bound = 0.0;
  uint32_t document_frequency = 0;
};

using Stop = std::optional<InterruptReason>;

// Sorts by field id (stable) and keeps the first pair of each field id.
void sort_dedup_field_weights(std::vector<FieldWeight>& weights);

// The weight the first pair of `field` gives, 0 when it has none.
[[nodiscard]] uint32_t field_weight_of(std::span<const FieldWeight> weights, uint16_t field);

// Opens one cursor per entry of `term` whose field has a non-zero weight, in
// entry order, and aligns the clause on its first match. None when no cursor
// opens (the clause may still have no current document).
[[nodiscard]] Result<std::optional<TermClause>, InterruptReason> open_term_clause(
    const LexicalRegion& region, std::string_view term, std::span<const FieldWeight> weights,
    StopCountdown& countdown);

// The term's run [first, end) of the region's entries (find_term_entry_range),
// empty when inconsistent. A caller that opens the same term on the same
// region many times looks it up once and passes the run to the two forms
// below, which behave as open_term_clause and estimate_term_cursor_bytes.
using TermEntryRange = std::pair<size_t, size_t>;
[[nodiscard]] TermEntryRange term_entry_range(const LexicalRegion& region, std::string_view term);
// The same run for terms looked up in ascending order, `from` being the end
// of the previous term's run (find_term_entry_range_from).
[[nodiscard]] TermEntryRange term_entry_range_from(const LexicalRegion& region, std::string_view term, size_t from);
[[nodiscard]] Result<std::optional<TermClause>, InterruptReason> open_term_clause_in_range(
    const LexicalRegion& region, TermEntryRange range, std::span<const FieldWeight> weights,
    StopCountdown& countdown);
// open_term_clause_in_range into an existing clause, reusing its cursors'
// buffers: whether the clause opened (when not, it holds no cursors). An
// interrupted reopening leaves the clause unusable until reopened.
[[nodiscard]] Result<bool, InterruptReason> reopen_term_clause_in_range(TermClause& clause,
                                                                       const LexicalRegion& region,
                                                                       TermEntryRange range,
                                                                       std::span<const FieldWeight> weights,
                                                                       StopCountdown& countdown);
// reopen_term_clause_in_range, then seek_clause_to_doc(target): the same
// clause, counts and counted steps, without unpacking a block 0 the seek
// leaves at once (see rewind_and_seek_cursor).
[[nodiscard]] Result<bool, InterruptReason> reopen_term_clause_at(TermClause& clause, const LexicalRegion& region,
                                                                 TermEntryRange range,
                                                                 std::span<const FieldWeight> weights, uint32_t target,
                                                                 StopCountdown& countdown);
// What reopen_term_clause_at(…, target) would show, read without opening a
// clause: whether the clause opened, whether it then lies on the target, and
// the blocks its cursors counted as decoded and skipped. Answered when every
// weight in use is 1000 or more (each posting is a match), the reopening
// would count fewer steps than bring a stop check, and every cursor's probe
// (probe_fresh_cursor_seek) answers; none otherwise.
struct ClauseRowProbe {
  bool opened = false;
  bool holds = false;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
};
[[nodiscard]] std::optional<ClauseRowProbe> probe_term_clause_at(const LexicalRegion& region, TermEntryRange range,
                                                                 std::span<const FieldWeight> weights,
                                                                 uint32_t target);
[[nodiscard]] std::pair<bool, uint64_t> estimate_cursor_bytes_in_range(const LexicalRegion& region,
                                                                       TermEntryRange range,
                                                                       std::span<const FieldWeight> weights);

[[nodiscard]] Stop seek_clause_to_doc(TermClause& clause, uint32_t target, StopCountdown& countdown);
[[nodiscard]] Stop advance_clause_cursors_past_doc(std::span<PostingCursor> cursors, uint32_t doc,
                                                   StopCountdown& countdown);
[[nodiscard]] Stop next_clause_match(TermClause& clause, StopCountdown& countdown);
// (found, smallest current document).
[[nodiscard]] Result<std::pair<bool, uint32_t>, InterruptReason> min_clause_cursor_doc(
    std::span<PostingCursor> cursors, StopCountdown& countdown);
// The weighted tf at the current document; none without one.
[[nodiscard]] Result<std::optional<uint32_t>, InterruptReason> compute_clause_weighted_tf(TermClause& clause,
                                                                                          StopCountdown& countdown);
[[nodiscard]] Result<double, InterruptReason> compute_clause_upper_bound(const TermClause& clause,
                                                                         const Bm25TermParams& params,
                                                                         StopCountdown& countdown);
[[nodiscard]] Result<double, InterruptReason> compute_clause_block_bound(const TermClause& clause,
                                                                         const Bm25TermParams& params,
                                                                         StopCountdown& countdown);
// The bound over the blocks that hold `target` (cursors already past it
// contribute nothing).
[[nodiscard]] Result<double, InterruptReason> compute_clause_block_bound_at(const TermClause& clause,
                                                                            uint32_t target,
                                                                            StopCountdown& countdown);

// The number of the term's documents in the given fields that lie in
// `rows`, each counted once.
[[nodiscard]] Result<uint32_t, InterruptReason> open_term_field_cursors(const LexicalRegion& region,
                                                                        std::string_view term,
                                                                        std::span<const uint16_t> fields,
                                                                        const ::Roaring& rows,
                                                                        const QueryControl* control);

// (fits, bytes): the memory the term's cursors need.
[[nodiscard]] std::pair<bool, uint64_t> estimate_term_cursor_bytes(const LexicalRegion& region,
                                                                   std::string_view term,
                                                                   std::span<const FieldWeight> weights);

// The bound shared by the list and block forms: tf = min(T, u32 max) and
// length = min(L, u32 max) into the BM25 term score.
[[nodiscard]] double bm25_bound_score(const Bm25TermParams& params, uint64_t tf_bound, uint64_t length_bound);

// ceil(value x weight / 1000) and floor(value x weight / 1000), saturating.
inline uint64_t weighted_ceil(uint64_t value, uint64_t weight) {
  uint64_t p;
  if (__builtin_mul_overflow(value, weight, &p)) return UINT64_MAX;
  return p / 1000 + (p % 1000 != 0 ? 1 : 0);
}
inline uint64_t weighted_floor(uint64_t value, uint64_t weight) {
  uint64_t p;
  if (__builtin_mul_overflow(value, weight, &p)) return UINT64_MAX;
  return p / 1000;
}

}  // namespace qe
