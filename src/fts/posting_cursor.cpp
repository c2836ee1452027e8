#include "fts/posting_cursor.h"

#include <algorithm>

#include "segment/bit_packing.h"

namespace qe {

namespace {

ByteView tail_from(const Bytes& bytes, uint64_t offset) {
  if (offset > bytes.size()) return {};
  return ByteView(bytes.data() + offset, bytes.size() - offset);
}

struct BlockFields {
  uint32_t doc_offset, tf_offset;
  uint16_t postings;
  uint8_t doc_width, tf_width;
  uint32_t max_tf;
  uint16_t min_length;
};

BlockFields read_block(const PostingCursor& c, uint64_t i) {
  const uint8_t* p = c.block_table.data() + i * kPostingBlockEntryBytes;
  return BlockFields{load_u32(p + 4), load_u32(p + 8), load_u16(p + 20), p[22], p[23], load_u32(p + 26),
                     load_u16(p + 30)};
}

// Block `block` (fields f, n postings) becomes the current one, counted
// as decoded.
void make_block_current(PostingCursor& c, int64_t block, const BlockFields& f, uint64_t n) {
  c.current_block = block;
  c.block_postings = n;
  c.block_tf_offset = f.tf_offset;
  c.block_tf_width = f.tf_width;
  c.block_max_tf = f.max_tf;
  c.block_min_length = f.min_length;
  c.blocks_decoded = saturating_add_u64(c.blocks_decoded, 1);
}

void exhaust(PostingCursor& c) {
  c.current_block = -1;
  c.block_postings = 0;
}

// Loads block i as the next one to read: out of range or undecodable
// exhausts the cursor.
bool enter_block(PostingCursor& c, uint64_t i) {
  if (i >= c.block_count || !load_cursor_block(c, static_cast<int64_t>(i))) {
    exhaust(c);
    return false;
  }
  c.position = 0;
  return true;
}

// std::lower_bound over a block's decoded documents, which never decrease
// (they are prefix sums), so the answer is the number of them below the
// target. The documents are counted sixteen at a time, each group by a loop
// without branches on the data that the compiler vectorises; the first
// group not wholly below the target holds the answer. A block holds few
// enough documents that this beats a binary search's chain of dependent
// loads, and a seek that lands near its start reads only the first groups.
// An empty or reversed range gives `first`, as std::lower_bound does.
const uint32_t* first_not_below(const uint32_t* first, const uint32_t* last, uint32_t target) {
  constexpr ptrdiff_t kGroup = 16;
  while (last - first >= kGroup) {
    uint32_t below = 0;
    for (ptrdiff_t i = 0; i < kGroup; ++i) below += first[i] < target;
    if (below < kGroup) return first + below;
    first += kGroup;
  }
  if (first >= last) return first;
  uint32_t below = 0;
  for (ptrdiff_t i = 0; i < last - first; ++i) below += first[i] < target;
  return first + below;
}

// A buffer of n values that reads as all zeros wherever the cursor can
// read it before writing it. A block's values are read only below its
// posting count once it is decoded, except the first one of a block without
// postings; so a buffer that already holds n values needs only its first
// one cleared.
void clear_buffer(std::vector<uint32_t>& buffer, uint64_t n) {
  if (buffer.size() != n)
    buffer.assign(n, 0);
  else if (n != 0)
    buffer[0] = 0;
}

}  // namespace

std::optional<PostingCursor> open_posting_cursor(const LexicalRegion& region, size_t entry, uint32_t weight) {
  PostingCursor c;
  if (!reopen_posting_cursor(c, region, entry, weight)) return std::nullopt;
  return c;
}

bool reopen_posting_cursor(PostingCursor& c, const LexicalRegion& region, size_t entry, uint32_t weight) {
  if (entry >= region.entries.size()) return false;
  const TermEntry& e = region.entries[entry];
  std::vector<uint32_t> docs = std::move(c.doc_buffer), tfs = std::move(c.tf_buffer);
  c = PostingCursor{};
  c.doc_buffer = std::move(docs);
  c.tf_buffer = std::move(tfs);
  c.block_table = tail_from(region.postings, e.block_table_start);
  c.doc_stream = tail_from(region.postings, e.doc_stream_offset);
  c.tf_stream = tail_from(region.postings, e.tf_stream_offset);
  c.postings_per_block = region.postings_per_block;
  clear_buffer(c.doc_buffer, c.postings_per_block);
  clear_buffer(c.tf_buffer, c.postings_per_block);
  c.block_count = e.block_count;
  c.weight = weight;
  c.list_max_tf = e.max_tf;
  c.list_min_length = e.min_field_length;
  return true;
}

bool load_cursor_block(PostingCursor& c, int64_t block) {
  if (block == c.current_block) return true;
  if (block < 0) return false;
  const uint64_t i = static_cast<uint64_t>(block);
  if (!cursor_block_readable(c, i, kPostingBlockEntryBytes)) return false;
  const BlockFields f = read_block(c, i);
  if (f.doc_offset > c.doc_stream.size()) return false;
  const uint64_t n = std::min<uint64_t>(c.postings_per_block, f.postings);
  if (n > c.doc_buffer.size()) return false;
  const ByteView docs(c.doc_stream.data() + f.doc_offset, c.doc_stream.size() - f.doc_offset);
  if (!unpack_bit_packed_u32(docs, f.doc_width, n, std::span<uint32_t>(c.doc_buffer)).ok) return false;
  const uint32_t base = i == 0 ? 0 : cursor_block_last_doc(c, i - 1);
  prefix_sum_u32_saturating(std::span<uint32_t>(c.doc_buffer.data(), n), base);
  make_block_current(c, block, f, n);
  return true;
}

void rewind_cursor(PostingCursor& c) {
  c.position = 0;
  if (c.current_block == 0) return;
  exhaust(c);
  if (c.block_count > 0 && c.block_table.size() >= kPostingBlockEntryBytes) load_cursor_block(c, 0);
}

uint64_t find_cursor_block(const PostingCursor& c, uint64_t from, uint32_t target) {
  uint64_t lo = from, hi = c.block_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (!cursor_block_readable(c, mid, 4) || cursor_block_last_doc(c, mid) >= target) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

void seek_cursor_to_doc(PostingCursor& c, uint32_t target) {
  if (c.exhausted()) return;
  if (c.position < c.doc_buffer.size() && c.position < c.block_postings && c.doc_buffer[c.position] >= target)
    return;
  const uint64_t current = static_cast<uint64_t>(c.current_block);
  if (cursor_block_readable(c, current, 4) && cursor_block_last_doc(c, current) < target) {
    const uint64_t found = find_cursor_block(c, current + 1, target);
    c.blocks_skipped = saturating_add_u64(c.blocks_skipped, found - current - 1);
    if (!enter_block(c, found)) return;
  }
  while (true) {
    const uint32_t* begin = c.doc_buffer.data();
    const uint32_t* at = first_not_below(begin + c.position, begin + c.block_postings, target);
    if (at != begin + c.block_postings) {
      c.position = static_cast<uint64_t>(at - begin);
      return;
    }
    c.position = std::max<uint64_t>(c.block_postings, 1);
    if (!enter_block(c, static_cast<uint64_t>(c.current_block) + 1)) return;
  }
}

namespace {

// Whether load_cursor_block(c, 0) would succeed, and block 0's first
// document, read without unpacking the block.
bool block_zero_would_load(const PostingCursor& c, uint32_t& first_doc) {
  if (!cursor_block_readable(c, 0, kPostingBlockEntryBytes)) return false;
  const BlockFields f = read_block(c, 0);
  if (f.doc_offset > c.doc_stream.size()) return false;
  const uint64_t n = std::min<uint64_t>(c.postings_per_block, f.postings);
  if (n > c.doc_buffer.size()) return false;
  const ByteView docs(c.doc_stream.data() + f.doc_offset, c.doc_stream.size() - f.doc_offset);
  const std::optional<uint32_t> first = bit_packed_u32_at(docs, f.doc_width, n, 0);
  if (!first) return false;
  first_doc = *first;
  return true;
}

}  // namespace

std::optional<uint32_t> rewind_and_seek_cursor(PostingCursor& c, uint32_t target) {
  // The plain form: rewind loads block 0 (a no-op when it is loaded), then
  // the seek leaves it when its last document (by the table) is below the
  // target and its first document is too.
  uint32_t first_doc = 0;
  const bool lazy = c.current_block != 0 && c.block_count > 0 && c.block_table.size() >= kPostingBlockEntryBytes &&
                    cursor_block_last_doc(c, 0) < target && block_zero_would_load(c, first_doc) &&
                    !(c.doc_buffer.size() > 0 && std::min<uint64_t>(c.postings_per_block, read_block(c, 0).postings) > 0 &&
                      first_doc >= target);
  if (!lazy) {
    rewind_cursor(c);
    const std::optional<uint32_t> rewound = c.positioned() ? std::optional<uint32_t>(c.doc()) : std::nullopt;
    seek_cursor_to_doc(c, target);
    return rewound;
  }
  // Block 0 as load_cursor_block leaves it, but for the buffer.
  const BlockFields f = read_block(c, 0);
  c.position = 0;
  make_block_current(c, 0, f, std::min<uint64_t>(c.postings_per_block, f.postings));
  // Unpacking no value leaves the buffer's first one as it is.
  const std::optional<uint32_t> rewound =
      !c.positioned() ? std::nullopt : std::optional<uint32_t>(c.block_postings > 0 ? first_doc : c.doc_buffer[0]);
  // The seek's jump past block 0, then its search in the landing block.
  const uint64_t found = find_cursor_block(c, 1, target);
  c.blocks_skipped = saturating_add_u64(c.blocks_skipped, found - 1);
  if (enter_block(c, found)) seek_cursor_to_doc(c, target);
  return rewound;
}

namespace {

// Block i's documents as load_cursor_block reads them, when it would load
// the block: their bytes, width and count.
struct BlockDocs {
  ByteView bytes;
  uint8_t width = 0;
  uint64_t count = 0;
};
std::optional<BlockDocs> loadable_block_docs(const PostingCursor& c, uint64_t i) {
  if (!cursor_block_readable(c, i, kPostingBlockEntryBytes)) return std::nullopt;
  const BlockFields f = read_block(c, i);
  if (f.doc_offset > c.doc_stream.size()) return std::nullopt;
  const uint64_t n = std::min<uint64_t>(c.postings_per_block, f.postings);
  const ByteView docs(c.doc_stream.data() + f.doc_offset, c.doc_stream.size() - f.doc_offset);
  // The first value reads exactly when the whole block would unpack.
  if (!bit_packed_u32_at(docs, f.doc_width, n, 0)) return std::nullopt;
  return BlockDocs{docs, f.doc_width, n};
}

// The first of a loadable block's documents (its values summed from `base`,
// saturating at 2^32 - 1, as load_cursor_block leaves them) at or past
// `target`; none when every one is below it. Values are read one by one
// from the packed bits, least significant first, and the reading stops at
// the answer.
std::optional<uint32_t> first_block_doc_not_below(const BlockDocs& b, uint32_t base, uint32_t target) {
  constexpr uint64_t kMax = UINT32_MAX;
  const uint64_t mask = (uint64_t{1} << b.width) - 1;
  const uint8_t* data = b.bytes.data();
  const uint64_t size = b.bytes.size();
  uint64_t sum = base;
  for (uint64_t i = 0; i < b.count; ++i) {
    const uint64_t bit = i * b.width, byte = bit / 8;
    uint64_t word = 0;
    if (byte + 8 <= size) {
      word = load_u64(data + byte);
    } else {
      for (uint64_t k = 0; byte + k < size && k < 8; ++k) word |= uint64_t{data[byte + k]} << (8 * k);
    }
    sum += (word >> (bit % 8)) & mask;
    const uint32_t doc = static_cast<uint32_t>(std::min(sum, kMax));
    if (doc >= target) return doc;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CursorSeekProbe> probe_fresh_cursor_seek(const LexicalRegion& region, size_t entry, uint32_t target) {
  if (entry >= region.entries.size()) return std::nullopt;
  const TermEntry& e = region.entries[entry];
  PostingCursor c;  // the table and stream views only: nothing is unpacked
  c.block_table = tail_from(region.postings, e.block_table_start);
  c.doc_stream = tail_from(region.postings, e.doc_stream_offset);
  c.postings_per_block = region.postings_per_block;
  c.block_count = e.block_count;
  CursorSeekProbe probe;
  // The rewind: block 0, when it loads, is decoded; otherwise the cursor is
  // exhausted and the seek does nothing.
  if (c.block_count == 0 || c.block_table.size() < kPostingBlockEntryBytes) return probe;
  std::optional<BlockDocs> docs = loadable_block_docs(c, 0);
  if (!docs) return probe;
  probe.blocks_decoded = 1;
  // The seek leaves a cursor whose first document is at or past the target
  // where it is.
  if (docs->count > 0) {
    const uint32_t first = *bit_packed_u32_at(docs->bytes, docs->width, docs->count, 0);
    if (first >= target) {
      probe.positioned = true;
      probe.on_target = first == target;
      return probe;
    }
  }
  uint32_t base = 0;
  if (cursor_block_last_doc(c, 0) < target) {
    // Otherwise it jumps past block 0 when the table puts the target past
    // it, to the first block whose last document reaches the target.
    const uint64_t found = find_cursor_block(c, 1, target);
    probe.blocks_skipped = found - 1;
    if (found >= c.block_count || !(docs = loadable_block_docs(c, found))) return probe;
    probe.blocks_decoded = 2;
    base = cursor_block_last_doc(c, found - 1);
  }
  // It then stops on this block's first document at or past the target.
  const std::optional<uint32_t> doc = first_block_doc_not_below(*docs, base, target);
  if (!doc) return std::nullopt;
  probe.positioned = true;
  probe.on_target = *doc == target;
  return probe;
}

void step_cursor(PostingCursor& c) {
  if (c.exhausted()) return;
  if (++c.position < c.block_postings) return;
  enter_block(c, static_cast<uint64_t>(c.current_block) + 1);
}

namespace {

// The frequency at the cursor's position, unpacked alone; none exactly when
// unpacking the whole block into tf_buffer would fail.
std::optional<uint32_t> single_term_frequency(const PostingCursor& c) {
  if (c.block_tf_offset > c.tf_stream.size() || c.block_postings > c.tf_buffer.size()) return std::nullopt;
  const ByteView tfs(c.tf_stream.data() + c.block_tf_offset, c.tf_stream.size() - c.block_tf_offset);
  return bit_packed_u32_at(tfs, c.block_tf_width, c.block_postings, c.position);
}

// Counts the current block's frequencies as decoded, once per block
// whichever way they were read.
void count_tf_block(PostingCursor& c) {
  if (c.tf_counted_block == c.current_block) return;
  c.tf_counted_block = c.current_block;
  c.tf_blocks_decoded = saturating_add_u64(c.tf_blocks_decoded, 1);
}

}  // namespace

uint32_t cursor_term_frequency(PostingCursor& c) {
  // A block's frequencies are most often read at one or two postings:
  // unpacking just the one asked for is cheaper than the whole block.
  if (c.tf_block != c.current_block && c.position < c.block_postings) {
    const std::optional<uint32_t> tf = single_term_frequency(c);
    if (!tf) return 0;
    count_tf_block(c);
    return *tf;
  }
  if (c.tf_block != c.current_block) {
    if (c.block_tf_offset > c.tf_stream.size() || c.block_postings > c.tf_buffer.size()) return 0;
    const ByteView tfs(c.tf_stream.data() + c.block_tf_offset, c.tf_stream.size() - c.block_tf_offset);
    if (!unpack_bit_packed_u32(tfs, c.block_tf_width, c.block_postings, std::span<uint32_t>(c.tf_buffer)).ok)
      return 0;
    c.tf_block = c.current_block;
    count_tf_block(c);
  }
  return c.position < c.tf_buffer.size() ? c.tf_buffer[c.position] : 0;
}

}  // namespace qe
