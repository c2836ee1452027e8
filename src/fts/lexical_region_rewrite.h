// The lexical region of a segment rewritten for its surviving rows: every
// list decoded, filtered to the survivors, renumbered densely in their old
// order and encoded again with the source's block size; the field columns
// and row totals cut to the survivors; the term groups' union summaries
// recomputed. No stored text is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fts/lexical_region.h"
#include "fts/posting_stream.h"
#include "sys/result.h"

namespace qe {

// `survivors`: rows of the source, strictly ascending and below its row
// count; survivor k becomes row k.
[[nodiscard]] Result<LexicalRegion, SealedLexicalError> rewrite_lexical_region_for_survivors(
    const LexicalRegion& source, std::span<const uint64_t> survivors);

// The union step: one retained list per entry of `region`.
[[nodiscard]] Result<void, SealedLexicalError> fill_retained_union_summaries(
    LexicalRegion& region, std::span<const PostingList> retained);

// The largest doc offset + ceil(doc width x postings / 8) over a block
// table, saturating at 2^32 - 1; none for an empty table.
[[nodiscard]] std::optional<uint32_t> max_doc_stream_end(std::span<const PostingBlockEntry> blocks);

}  // namespace qe
