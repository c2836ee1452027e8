// Re-indexing a store's text: every sealed segment's postings are rebuilt
// from its stored text with the store's current tokenizer, and the rewritten
// segments are published as one new manifest generation.
#pragma once

#include <cstdint>

#include "store/store.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "sys/store_error.h"

namespace qe {

// The id of `old_id` re-indexed at `generation`: the generation big-endian,
// then the big-endian XXH3-64 of the old id's 16 bytes seeded with the
// generation XOR "REINDEX" (0x0052_4549_4E44_4558).
[[nodiscard]] SegmentId make_reindexed_segment_id(const SegmentId& old_id, uint64_t generation);

// Seals first, then rewrites every segment the manifest lists (in its order)
// under the store's write locks and publishes them; returns the new
// generation, or the last published one when there is no sealed segment.
// Every registry entry must carry the store's tokenizer (else EpochMismatch,
// before anything is written). The replaced files stay until the next open
// reclaims them; the rewrites of a failed call are removed (or reclaimed then).
[[nodiscard]] Result<uint64_t, StoreError> reindex_store_text(Store& store);

}  // namespace qe
