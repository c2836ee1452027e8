// The "QPST" posting stream: the byte form of one positional posting list.
//
// Layout (little-endian, packed): a 16-byte header ("QPST", u16 version,
// u16 postings per block B, u32 posting count, u32 block count), one 32-byte
// table entry per block, then the doc, tf and position streams back to back.
// Each block's values are bit-packed least significant bit first with one
// width per block and stream (the bits of the largest value), starting on a
// byte boundary: row deltas (the stream's first posting stores its row), tfs,
// and per posting its positions as first value then gaps. The table gives per
// block its last row, its three stream offsets, its position count, its
// posting count, the three widths and the block's maxima (largest tf,
// smallest field length) that ranking uses to skip blocks.
//
// Version 2 is written; versions 1 and 2 read alike. The controlled forms
// take the caller's StopCountdown and otherwise give the same results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fts/control.h"
#include "fts/flat_posting_list.h"
#include "fts/posting_list.h"
#include "fts/posting_stream_error.h"
#include "sys/bytes.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint8_t kPostingStreamMagic[4] = {'Q', 'P', 'S', 'T'};
inline constexpr uint16_t kPostingStreamVersion = 2;
inline constexpr uint16_t kPostingsPerBlock = 64;
inline constexpr uint64_t kPostingStreamHeaderBytes = 16;
inline constexpr uint64_t kPostingBlockEntryBytes = 32;

// One block's summaries, computed before encoding.
struct BlockMaxima {
  uint32_t max_tf = 0;
  uint16_t min_field_length = 0;  // clamped to 65,535; a row without a length counts as 1
  bool operator==(const BlockMaxima&) const = default;
};

// A decoded block-table entry.
struct PostingBlockEntry {
  uint32_t last_row = 0;
  uint32_t doc_offset = 0;
  uint32_t tf_offset = 0;
  uint32_t position_offset = 0;
  uint32_t position_count = 0;
  uint32_t block_max_tf = 0;
  uint16_t postings_in_block = 0;
  uint16_t block_min_field_length = 0;
  uint8_t doc_width = 0;
  uint8_t tf_width = 0;
  uint8_t position_width = 0;
  uint8_t reserved = 0;
  bool operator==(const PostingBlockEntry&) const = default;
};

// Header and block table of a stream; the three slices borrow its bytes.
struct DecodedPostingStream {
  std::vector<PostingBlockEntry> blocks;
  ByteView doc_stream;
  ByteView tf_stream;
  ByteView position_stream;
  uint32_t posting_count = 0;
  uint16_t version = 0;
  uint16_t postings_per_block = 0;
};

// A stream failure or a stop of a controlled operation.
struct ControlledStreamFailure {
  std::optional<InterruptReason> interrupt;  // set when stopped
  PostingStreamError error;                  // otherwise
  ControlledStreamFailure(PostingStreamError e) : error(std::move(e)) {}  // NOLINT: implicit for QE_TRY
  ControlledStreamFailure(InterruptReason r) : interrupt(r) {}          // NOLINT
};

// Encoders. The list must satisfy the list rules (it was built through
// validate_posting_list_input); an empty list gives the 16-byte header.
// Maxima entry j goes to block j (0 and 0 past their end).
[[nodiscard]] Bytes encode_qpst_stream_block64(const PostingList& list, std::span<const BlockMaxima> maxima);
[[nodiscard]] Result<Bytes, InterruptReason> encode_qpst_stream_controlled(const PostingList& list,
                                                                           std::span<const BlockMaxima> maxima,
                                                                           StopCountdown& stop);
// The same encoders for a list laid out flat.
[[nodiscard]] Bytes encode_qpst_stream_block64(const FlatPostingList& list, std::span<const BlockMaxima> maxima);
[[nodiscard]] Result<Bytes, InterruptReason> encode_qpst_stream_controlled(const FlatPostingList& list,
                                                                           std::span<const BlockMaxima> maxima,
                                                                           StopCountdown& stop);
// Any block size; reserved[j] is block j's reserved byte (0 past the end).
[[nodiscard]] Result<Bytes, PostingStreamError> encode_qpst_stream(const PostingList& list,
                                                                   uint16_t postings_per_block,
                                                                   ByteView reserved,
                                                                   std::span<const BlockMaxima> maxima);

void write_qpst_block_table(const PostingBlockEntry& entry, Bytes& out);
// Reserves room for all bytes, then copies them in pieces of 8 KiB at most.
void append_bytes_chunked(Bytes& out, ByteView bytes);
[[nodiscard]] std::optional<InterruptReason> append_bytes_chunked_controlled(Bytes& out, ByteView bytes,
                                                                             StopCountdown& stop);

// Block maxima over `field_lengths` (the lengths of the list's field, by
// row); block size 0 gives none.
[[nodiscard]] std::vector<BlockMaxima> compute_block_maxima(const PostingList& list, uint16_t postings_per_block,
                                                            std::span<const uint32_t> field_lengths);
[[nodiscard]] std::vector<BlockMaxima> compute_block_maxima_block64(const PostingList& list,
                                                                    std::span<const uint32_t> field_lengths);
[[nodiscard]] Result<std::vector<BlockMaxima>, InterruptReason> compute_block_maxima_controlled(
    const PostingList& list, std::span<const uint32_t> field_lengths, StopCountdown& stop);

[[nodiscard]] std::vector<BlockMaxima> compute_block_maxima_block64(const FlatPostingList& list,
                                                                    std::span<const uint32_t> field_lengths);
[[nodiscard]] Result<std::vector<BlockMaxima>, InterruptReason> compute_block_maxima_controlled(
    const FlatPostingList& list, std::span<const uint32_t> field_lengths, StopCountdown& stop);

// The stream of a list whose first postings `held` encodes (as the block-64
// encoder made it) and whose others are `more`: the blocks of `held` up to
// its last full one are kept byte for byte, a partial last block is encoded
// again followed by `more`. The bytes are those the block-64 encoder gives
// for the whole list with its maxima over `field_lengths`, provided the rows
// of the kept blocks have the lengths they had when `held` was made. None
// when `held` is no such stream or `more` does not follow it; an absent
// countdown never stops.
[[nodiscard]] Result<std::optional<Bytes>, InterruptReason> append_to_qpst_stream(
    ByteView held, const FlatPostingList& more, std::span<const uint32_t> field_lengths, StopCountdown* stop);

// Reads and checks the header and the block table.// Reads and checks the header and the block table.
[[nodiscard]] Result<DecodedPostingStream, PostingStreamError> decode_qpst_stream(ByteView bytes);
[[nodiscard]] Result<DecodedPostingStream, ControlledStreamFailure> decode_qpst_stream_controlled(ByteView bytes,
                                                                                                  StopCountdown& stop);

// One block's values, flat: rows (absolute), tfs, and the positions of all
// its postings (absolute, posting after posting; posting i owns tfs[i]).
struct DecodedBlockValues {
  std::vector<uint32_t> rows;
  std::vector<uint32_t> tfs;
  std::vector<uint32_t> positions;
  // The first posting whose width-0 position run is longer than the values
  // unpacked for the block (at most one per posting plus one): its
  // positions, all 0, can only fail the ascending check, so they are not
  // materialized, nor are any later posting's. SIZE_MAX when there is none.
  size_t unbacked_posting = SIZE_MAX;
};

// Decodes block `index` into `out` (reusing its storage); an index past the
// table gives an empty block.
[[nodiscard]] Result<void, PostingStreamError> decode_qpst_block_values(const DecodedPostingStream& stream,
                                                                        size_t index, DecodedBlockValues& out);
[[nodiscard]] Result<PostingList, PostingStreamError> decode_qpst_block(const DecodedPostingStream& stream,
                                                                        size_t index);
// Every block in order, each posting checked by validate_posting_list_input.
[[nodiscard]] Result<PostingList, PostingStreamError> decode_qpst_postings(const DecodedPostingStream& stream);

// Unpacks n values of width w into out[0 .. n); returns the bytes consumed.
[[nodiscard]] Result<uint64_t, PostingStreamError> unpack_qpst_values(ByteView bytes, uint8_t width, uint64_t n,
                                                                       std::span<uint32_t> out);

}  // namespace qe
