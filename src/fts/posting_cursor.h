// PostingCursor: a forward-only reader of one (term, field) posting list of a
// LexicalRegion, decoded block by block.
//
// Entering a block unpacks its document ids (deltas from the previous
// block's last id); a term frequency is unpacked only when it is asked for.
// Seeks jump over whole blocks by a binary search of the block table's last
// ids without decoding them. The cursor borrows the region's bytes, which
// outlive it.
//
// Damaged blocks are no error here: a block that cannot be decoded exhausts
// the cursor, and frequencies that cannot be decoded read as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fts/lexical_region.h"
#include "fts/posting_stream.h"
#include "sys/bytes.h"

namespace qe {

struct PostingCursor {
  std::vector<uint32_t> doc_buffer;
  std::vector<uint32_t> tf_buffer;
  ByteView block_table;
  ByteView doc_stream;
  ByteView tf_stream;
  uint32_t block_count = 0;
  uint64_t postings_per_block = 0;
  uint64_t weight = 0;
  int64_t current_block = -1;
  uint64_t position = 0;
  uint64_t block_postings = 0;
  uint32_t block_max_tf = 0;
  uint16_t block_min_length = 0;
  int64_t tf_block = -1;  // the block whose frequencies tf_buffer holds
  // The last block counted in tf_blocks_decoded: a single frequency may be
  // read without unpacking its block into tf_buffer.
  int64_t tf_counted_block = -1;
  uint32_t list_max_tf = 0;
  uint16_t list_min_length = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
  uint64_t tf_blocks_decoded = 0;
  uint32_t block_tf_offset = 0;
  uint8_t block_tf_width = 0;

  bool exhausted() const { return current_block < 0; }
  // The current document; only when not exhausted.
  uint32_t doc() const { return doc_buffer[position]; }
  // Whether a current document can be read.
  bool positioned() const { return current_block >= 0 && position < doc_buffer.size(); }
};

// Readable parts of block-table entry i.
inline bool cursor_block_readable(const PostingCursor& c, uint64_t i, uint64_t bytes) {
  return i * kPostingBlockEntryBytes + bytes <= c.block_table.size();
}
inline uint32_t cursor_block_last_doc(const PostingCursor& c, uint64_t i) {
  return load_u32(c.block_table.data() + i * kPostingBlockEntryBytes);
}

// None when `entry` is not below the region's entry count.
[[nodiscard]] std::optional<PostingCursor> open_posting_cursor(const LexicalRegion& region, size_t entry,
                                                              uint32_t weight);
// The same cursor made again in place, keeping the buffers' room; false
// (the cursor then unusable) when open_posting_cursor would give none.
[[nodiscard]] bool reopen_posting_cursor(PostingCursor& cursor, const LexicalRegion& region, size_t entry, uint32_t weight);
// Whether block i is now the current block; a failure changes nothing.
bool load_cursor_block(PostingCursor& cursor, int64_t block);
// Back to the first posting of block 0 (exhausted when it cannot be loaded).
void rewind_cursor(PostingCursor& cursor);
// To the first posting whose document is at least `target`; never backwards.
void seek_cursor_to_doc(PostingCursor& cursor, uint32_t target);
// rewind_cursor, then seek_cursor_to_doc(target): the same position and
// counts, but when the block table puts the target past block 0 and block 0
// would decode, that block is counted as decoded without being unpacked
// (a cursor that ends exhausted may then hold other buffer contents).
// Returns the document the rewind put the cursor on, none when it was not
// positioned.
std::optional<uint32_t> rewind_and_seek_cursor(PostingCursor& cursor, uint32_t target);
// What a cursor just opened on `entry` shows after rewind_and_seek_cursor
// (target): whether it is positioned, whether on the target itself, and the
// blocks it counted as decoded and skipped. Worked out from the block table
// and the documents of the landing block up to the first one at or past the
// target, without unpacking whole blocks or filling any buffer. None when
// `entry` is out of range or the landing block holds no document at or past
// the target (its table entry disagrees with its data: the cursor would
// walk on into later blocks).
struct CursorSeekProbe {
  bool positioned = false;
  bool on_target = false;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
};
[[nodiscard]] std::optional<CursorSeekProbe> probe_fresh_cursor_seek(const LexicalRegion& region, size_t entry,
                                                                    uint32_t target);
// One posting on; loads the next block or exhausts the cursor at a block end.
void step_cursor(PostingCursor& cursor);
// The current posting's term frequency (0 when the block's frequencies
// cannot be decoded); only that one is unpacked when the cursor is on a
// posting of its block.
[[nodiscard]] uint32_t cursor_term_frequency(PostingCursor& cursor);
// The first block at or after `from` whose last document is at least `target`
// (an unreadable entry counts as such), block_count when none.
[[nodiscard]] uint64_t find_cursor_block(const PostingCursor& cursor, uint64_t from, uint32_t target);

// Saturating helpers shared by the weighted sums.
inline uint64_t saturating_add_u64(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}
inline uint64_t saturating_mul_u64(uint64_t a, uint64_t b) {
  uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}
// floor(sum / 1000), or u32 max once the sum reaches 1000 x 2^32.
inline uint32_t weighted_units(uint64_t sum) {
  return sum >= 4'294'967'296'000ull ? UINT32_MAX : static_cast<uint32_t>(sum / 1000);
}

}  // namespace qe
