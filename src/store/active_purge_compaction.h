// Purge compaction of the active segment: a physical purge must remove every
// stored trace of its documents, and a deleted row of the active segment
// still holds its data, so marking rows deleted is not enough. The
// compaction builds a new segment holding every other row, renumbered densely
// in the old order, in freshly charged columns of exactly the size they need,
// with a lexical map rebuilt from the surviving text (so no posting of a
// purged row can survive). With nothing to purge it returns an exact charged
// copy. The old segment is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>

#include "fts/tokenizer_config.h"
#include "segment/doc_id.h"
#include "store/active_segment.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// A hash of document ids keyed once per process from a random source, so the
// ids a host names cannot be chosen to collide.
struct KeyedDocIdHash {
  size_t operator()(const DocId& id) const noexcept;
};
using PurgeIdSet = std::unordered_set<DocId, KeyedDocIdHash>;

struct CompactedActiveSegment {
  std::shared_ptr<ActiveSegment> segment;
  uint64_t removed_rows = 0;  // old rows whose id was purged
};

// The new segment without the rows of `purge_ids` (duplicates allowed), or an
// exact charged copy when no row carries one of them. Every column is charged
// to "active segment" of `accountant` before any row is copied; text is
// re-analysed with `tokenizer` (the built-in one when null). A failure drops
// everything built and releases its charges.
[[nodiscard]] Result<CompactedActiveSegment, StoreError> compact_active_segment_for_purge(
    const ActiveSegment& segment, std::span<const DocId> purge_ids,
    const std::shared_ptr<MemoryAccountant>& accountant, const Tokenizer* tokenizer);

// The bytes that the rows whose id is not in `purge_ids` occupy in a
// variable-length column given by its cumulative end offsets `ends` and its
// byte length `total_bytes`. A kept row not covered by `ends`, an end past
// `total_bytes`, a start past its end, or a sum past 2^64 - 1 is
// ActiveRowOverflow; rows of purged ids are not examined.
[[nodiscard]] Result<uint64_t, StoreError> sum_kept_variable_bytes(const ActiveSegment& segment,
                                                                   const PurgeIdSet& purge_ids,
                                                                   std::span<const uint64_t> ends,
                                                                   uint64_t total_bytes);

}  // namespace qe
