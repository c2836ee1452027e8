/*
 * Turns posting lists into packed blocks behind a header and table, reads them back, and extends
 * an existing stream without packing its full blocks again. One encoder template and one
 * block-maxima template serve both list forms, with a null countdown standing for the uncontrolled
 * calls. Reading goes in two stages: the header and table are checked first and yield views of the
 * three streams, then single blocks are unpacked from those views, so the input bytes must outlive
 * the decoded stream. Blocks are tied together by rows, since a block's deltas start from the last
 * row of the block before it. Appending joins both directions: it decodes the old tail, encodes it
 * with the new postings and splices the streams.
 */
#include "fts/posting_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "segment/bit_packing.h"

namespace qe {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kCopyPiece = 8192;

// Saturates where a plain cast would wrap: 2^32 + 5 becomes 2^32 - 1, not 5.
uint32_t clamp_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

// Zero is handled apart because __builtin_clz is undefined for it. For 5, clz gives 29, so the
// width is 3; a block of nothing but zeros gets width 0 and takes no bytes.
uint8_t width_of(uint32_t largest) { return largest == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(largest)); }

// ceil(n * width / 8) without overflow (n < 2^32, width <= 255).
uint64_t packed_bytes(uint64_t n, uint8_t width) { return (n * width + 7) / 8; }

// The stop of a controlled routine, or none; an absent countdown never stops.
std::optional<InterruptReason> step(StopCountdown* stop) {
  return stop == nullptr ? std::nullopt : tick_stop_countdown(*stop);
}
std::optional<InterruptReason> full_check(StopCountdown* stop) {
  // Asks the control directly instead of counting a step. The long routines do this on entry and
  // again before handing back a finished result.
  return stop == nullptr ? std::nullopt : poll_query_interruption(stop->control);
}

// Leaves the enclosing function with the stop as its error, so it fits functions whose error is an
// InterruptReason or converts from one, as ControlledStreamFailure does. Functions that return the
// optional itself, such as pack_values, test it by hand.
#define QE_STOP_ON(expr)                     \
  do {                                       \
    if (auto qe_stop_ = (expr)) return Err(*qe_stop_); \
  } while (0)

// Packs the values least significant bit first at the end of `out`, starting
// on a fresh byte; one counted step per value.
std::optional<InterruptReason> pack_values(Bytes& out, std::span<const uint32_t> values, uint8_t width,
                                           StopCountdown* stop) {
  // Nothing is written for width 0; the reader restores the zeros from the count in the block
  // table.
  if (width == 0) return std::nullopt;
  // At most 7 bits are left over when a value of up to 32 bits is added, so 39 bits are in use at
  // the peak and the 64-bit accumulator can't overflow. Values 1, 2, 3 at width 2 give 1 + (2 <<
  // 2) + (3 << 4) = 57, one byte.
  uint64_t acc = 0;
  unsigned bits = 0;
  for (uint32_t v : values) {
    if (auto s = step(stop)) return s;
    acc |= uint64_t{v} << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  // The last byte is filled up with zero bits. This gives the next block its byte boundary and
  // makes the length equal to packed_bytes, which the reader relies on to find where a stream
  // ends.
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc));
  return std::nullopt;
}

// The width of the values' largest; one counted step per value.
Result<uint8_t, InterruptReason> width_counted(std::span<const uint32_t> values, StopCountdown* stop) {
  uint32_t largest = 0;
  for (uint32_t v : values) {
    QE_STOP_ON(step(stop));
    largest = std::max(largest, v);
  }
  return width_of(largest);
}

// `row_before` is the row the first posting's delta is taken from: 0 for a
// whole list (its first posting stores its row), the last row before it for
// the tail of a list.
template <class List>
Result<Bytes, ControlledStreamFailure> encode_stream(const List& list, uint16_t block_size,
                                                     ByteView reserved, std::span<const BlockMaxima> maxima,
                                                     StopCountdown* stop, uint32_t row_before = 0) {
  // Has to come before the block count, which divides by the block size.
  if (block_size == 0) return Err(PostingStreamError(PostingStreamError::ZeroBlockSize{}));
  QE_STOP_ON(full_check(stop));
  const size_t count = list.size();
  // Rounds up without adding to the count: 130 postings in blocks of 64 give 129 / 64 + 1 = 3. The
  // empty list is taken out first because count - 1 would wrap.
  const size_t blocks = count == 0 ? 0 : (count - 1) / block_size + 1;
  Bytes doc, tf, pos;
  std::vector<PostingBlockEntry> entries;
  entries.reserve(blocks);
  std::vector<uint32_t> doc_values, tf_values, pos_values;
  // Declared outside the block loop on purpose: the first delta of a block is taken from the last
  // row of the block before, which is the base decode_qpst_block_values starts from.
  uint32_t previous_row = row_before;
  for (size_t j = 0; j < blocks; ++j) {
    QE_STOP_ON(step(stop));
    const size_t first = j * block_size;
    const size_t last = std::min(count, first + block_size);
    doc_values.clear();
    tf_values.clear();
    pos_values.clear();
    for (size_t i = first; i < last; ++i) {
      QE_STOP_ON(step(stop));
      const auto& p = list[i];
      // Rows 5, 9, 12 after row 0 are stored as 5, 4, 3. A row below its predecessor is stored as
      // 0, since the unsigned difference would wrap to a huge value and widen the whole block.
      doc_values.push_back(p.row >= previous_row ? p.row - previous_row : 0);
      previous_row = p.row;
      tf_values.push_back(p.tf);
      uint32_t previous_position = 0;
      for (size_t k = 0; k < p.positions.size(); ++k) {
        QE_STOP_ON(step(stop));
        const uint32_t v = p.positions[k];
        // Gaps start anew with each posting, so positions 3, 7, 8 are stored as 3, 4, 1. This lets
        // a posting's positions be rebuilt knowing just where its run begins.
        pos_values.push_back(k == 0 ? v : (v >= previous_position ? v - previous_position : 0));
        previous_position = v;
      }
    }
    PostingBlockEntry e;
    e.last_row = list[last - 1].row;
    // The offsets are the stream sizes before this block is packed, so these lines must stay ahead
    // of the pack_values calls below. They count from the start of their own stream, not of the
    // whole output.
    e.doc_offset = clamp_u32(doc.size());
    e.tf_offset = clamp_u32(tf.size());
    e.position_offset = clamp_u32(pos.size());
    e.position_count = clamp_u32(pos_values.size());
    // The cast loses nothing: a block holds at most block_size postings, itself a 16-bit number.
    e.postings_in_block = static_cast<uint16_t>(last - first);
    QE_TRY(e.doc_width, width_counted(doc_values, stop));
    QE_TRY(e.tf_width, width_counted(tf_values, stop));
    QE_TRY(e.position_width, width_counted(pos_values, stop));
    e.reserved = j < reserved.size() ? reserved[j] : 0;
    if (j < maxima.size()) {
      e.block_max_tf = maxima[j].max_tf;
      e.block_min_field_length = maxima[j].min_field_length;
    }
    QE_STOP_ON(pack_values(doc, doc_values, e.doc_width, stop));
    QE_STOP_ON(pack_values(tf, tf_values, e.tf_width, stop));
    QE_STOP_ON(pack_values(pos, pos_values, e.position_width, stop));
    entries.push_back(e);
  }

  Bytes out;
  out.reserve(kPostingStreamHeaderBytes + kPostingBlockEntryBytes * blocks + doc.size() + tf.size() + pos.size());
  out.insert(out.end(), kPostingStreamMagic, kPostingStreamMagic + 4);
  append_u16(out, kPostingStreamVersion);
  append_u16(out, block_size);
  append_u32(out, clamp_u32(count));
  append_u32(out, clamp_u32(blocks));
  for (const PostingBlockEntry& e : entries) {
    QE_STOP_ON(step(stop));
    write_qpst_block_table(e, out);
  }
  // The order doc, tf, position is part of the format. No stream start is stored; the reader
  // derives each from the lengths of the streams ahead of it.
  for (const Bytes* s : {&doc, &tf, &pos}) {
    if (stop != nullptr) {
      QE_STOP_ON(append_bytes_chunked_controlled(out, *s, *stop));
    } else {
      append_bytes_chunked(out, *s);
    }
  }
  QE_STOP_ON(full_check(stop));
  return out;
}

template <class List>
Result<std::vector<BlockMaxima>, InterruptReason> block_maxima(const List& list, uint16_t block_size,
                                                                std::span<const uint32_t> field_lengths,
                                                                StopCountdown* stop) {
  std::vector<BlockMaxima> out;
  // A zero step would keep the loop below at its first block for ever.
  if (block_size == 0) return out;
  QE_STOP_ON(full_check(stop));
  out.reserve(list.empty() ? 0 : (list.size() - 1) / block_size + 1);
  for (size_t first = 0; first < list.size(); first += block_size) {
    const size_t last = std::min(list.size(), first + size_t{block_size});
    uint32_t max_tf = 0;
    uint32_t min_length = kU32Max;
    for (size_t i = first; i < last; ++i) {
      QE_STOP_ON(step(stop));
      const auto& p = list[i];
      max_tf = std::max(max_tf, p.tf);
      const uint32_t length = p.row < field_lengths.size() ? field_lengths[p.row] : 1;
      min_length = std::min(min_length, length);
    }
    // Lengths too large for 16 bits are lowered, not wrapped: a minimum of 70,000 is stored as
    // 65,535, which still is no larger than any length in the block.
    out.push_back({max_tf, static_cast<uint16_t>(std::min<uint32_t>(min_length, 65535))});
  }
  QE_STOP_ON(full_check(stop));
  return out;
}

Result<DecodedPostingStream, ControlledStreamFailure> decode_stream(ByteView bytes, StopCountdown* stop) {
  QE_STOP_ON(full_check(stop));
  const uint64_t size = bytes.size();
  // Must precede the magic comparison and the header loads, which read the first 16 bytes without
  // further tests.
  if (size < kPostingStreamHeaderBytes) return Err(PostingStreamError::truncated(kPostingStreamHeaderBytes, size));
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kPostingStreamMagic, 4) != 0) return Err(PostingStreamError(PostingStreamError::BadMagic{}));
  DecodedPostingStream out;
  out.version = load_u16(p + 4);
  if (out.version != 1 && out.version != 2) return Err(PostingStreamError::unsupported_version(out.version));
  out.postings_per_block = load_u16(p + 6);
  if (out.postings_per_block == 0) return Err(PostingStreamError(PostingStreamError::ZeroBlockSize{}));
  out.posting_count = load_u32(p + 8);
  const uint32_t block_count = load_u32(p + 12);
  // Computed in 64 bits, because a block count near 2^32 times 32 doesn't fit in 32. The size test
  // that follows also bounds the resize of the block vector by bytes that are really present.
  const uint64_t table_end = kPostingStreamHeaderBytes + kPostingBlockEntryBytes * uint64_t{block_count};
  if (size < table_end) return Err(PostingStreamError::truncated(table_end, size));

  out.blocks.resize(block_count);  // backed by the table bytes checked above
  uint64_t described = 0;
  uint64_t doc_end = 0, tf_end = 0, pos_end = 0;
  for (uint32_t i = 0; i < block_count; ++i) {
    QE_STOP_ON(step(stop));
    // Fields are loaded one by one from fixed places, as PostingBlockEntry orders its members
    // differently from the bytes. The places must match write_qpst_block_table.
    const uint8_t* q = p + kPostingStreamHeaderBytes + kPostingBlockEntryBytes * uint64_t{i};
    PostingBlockEntry& e = out.blocks[i];
    e.last_row = load_u32(q);
    e.doc_offset = load_u32(q + 4);
    e.tf_offset = load_u32(q + 8);
    e.position_offset = load_u32(q + 12);
    e.position_count = load_u32(q + 16);
    e.postings_in_block = load_u16(q + 20);
    e.doc_width = q[22];
    e.tf_width = q[23];
    e.position_width = q[24];
    e.reserved = q[25];
    e.block_max_tf = load_u32(q + 26);
    e.block_min_field_length = load_u16(q + 30);
    for (uint8_t w : {e.doc_width, e.tf_width, e.position_width}) {
      if (w > 32) return Err(PostingStreamError::bit_width_too_large(w));
    }
    // The running sum is capped so that the casts to 32 bits in the errors below keep its value.
    described = std::min<uint64_t>(described + e.postings_in_block, kU32Max);
    if (e.postings_in_block == 0 || e.postings_in_block > out.postings_per_block) {
      return Err(PostingStreamError::inconsistent_posting_count(out.posting_count, static_cast<uint32_t>(described)));
    }
    // Stream lengths aren't stored, so each is taken as the furthest end that any block reaches. A
    // block at offset 24 with 64 deltas of 3 bits ends at 24 + 24 = 48. The sum is made in 64 bits
    // and can't wrap.
    doc_end = std::max(doc_end, e.doc_offset + packed_bytes(e.postings_in_block, e.doc_width));
    tf_end = std::max(tf_end, e.tf_offset + packed_bytes(e.postings_in_block, e.tf_width));
    pos_end = std::max(pos_end, e.position_offset + packed_bytes(e.position_count, e.position_width));
  }
  if (described != out.posting_count) {
    return Err(PostingStreamError::inconsistent_posting_count(out.posting_count, static_cast<uint32_t>(described)));
  }
  // The subtraction can't wrap, since the table was found to fit above. Bytes beyond the three
  // streams are accepted and belong to none of the views.
  const uint64_t after_table = size - table_end;
  const uint64_t streams = doc_end + tf_end + pos_end;
  if (after_table < streams) return Err(PostingStreamError::truncated(streams, after_table));
  out.doc_stream = bytes.subspan(table_end, doc_end);
  out.tf_stream = bytes.subspan(table_end + doc_end, tf_end);
  out.position_stream = bytes.subspan(table_end + doc_end + tf_end, pos_end);
  QE_STOP_ON(full_check(stop));
  return out;
}

// The values of one block in one stream: the checks of a block decode, then
// the unpacking into out[0 .. n).
Result<void, PostingStreamError> block_stream_values(ByteView stream, uint32_t offset, uint8_t width, uint64_t n,
                                                     std::vector<uint32_t>& out) {
  // Tested before the subtraction below, which would wrap for an offset past the stream's end. An
  // offset equal to the size passes, as a block of width 0 needs no bytes there.
  if (offset > stream.size()) return Err(PostingStreamError::truncated(offset, stream.size()));
  if (width > 32) return Err(PostingStreamError::bit_width_too_large(width));
  const uint64_t needed = packed_bytes(n, width);
  const uint64_t remaining = stream.size() - offset;
  if (needed > remaining) return Err(PostingStreamError::truncated(needed, remaining));
  out.resize(n);  // n values are backed by bytes, or width 0 and n is a block's posting count
  QE_TRY(uint64_t consumed, unpack_qpst_values(stream.subspan(offset), width, n, out));
  (void)consumed;
  return Ok{};
}

}  // namespace

namespace {

// The 64-posting stream of either list form, stopping only where `stop` says.
template <class List>
Result<Bytes, InterruptReason> encode_block64_controlled(const List& list, std::span<const BlockMaxima> maxima,
                                                         StopCountdown& stop) {
  auto r = encode_stream(list, kPostingsPerBlock, {}, maxima, &stop);
  // With a fixed, nonzero block size the one failure encode_stream can report here is a stop, so
  // the optional is set.
  if (!r.ok()) return Err(*r.error().interrupt);
  return std::move(r).value();
}

}  // namespace

Bytes encode_qpst_stream_block64(const PostingList& list, std::span<const BlockMaxima> maxima) {
  // The value can be taken unchecked: the block size is not 0 and there is no countdown to stop
  // the encoding.
  return std::move(encode_stream(list, kPostingsPerBlock, {}, maxima, nullptr)).value();
}

Result<Bytes, InterruptReason> encode_qpst_stream_controlled(const PostingList& list,
                                                             std::span<const BlockMaxima> maxima,
                                                             StopCountdown& stop) {
  return encode_block64_controlled(list, maxima, stop);
}

Bytes encode_qpst_stream_block64(const FlatPostingList& list, std::span<const BlockMaxima> maxima) {
  return std::move(encode_stream(list, kPostingsPerBlock, {}, maxima, nullptr)).value();
}

Result<Bytes, InterruptReason> encode_qpst_stream_controlled(const FlatPostingList& list,
                                                             std::span<const BlockMaxima> maxima,
                                                             StopCountdown& stop) {
  return encode_block64_controlled(list, maxima, stop);
}

Result<Bytes, PostingStreamError> encode_qpst_stream(const PostingList& list, uint16_t postings_per_block,
                                                     ByteView reserved, std::span<const BlockMaxima> maxima) {
  auto r = encode_stream(list, postings_per_block, reserved, maxima, nullptr);
  // Without a countdown the failure can't be a stop, so the stream error is the member that is
  // set.
  if (!r.ok()) return Err(std::move(r.error().error));
  return std::move(r).value();
}

// The counterpart of the table loop in decode_stream; a field moved here must move there too. The
// array is filled completely, bytes 0 to 31, before it is appended.
void write_qpst_block_table(const PostingBlockEntry& e, Bytes& out) {
  uint8_t b[kPostingBlockEntryBytes];
  store_u32(b, e.last_row);
  store_u32(b + 4, e.doc_offset);
  store_u32(b + 8, e.tf_offset);
  store_u32(b + 12, e.position_offset);
  store_u32(b + 16, e.position_count);
  store_u16(b + 20, e.postings_in_block);
  b[22] = e.doc_width;
  b[23] = e.tf_width;
  b[24] = e.position_width;
  b[25] = e.reserved;
  store_u32(b + 26, e.block_max_tf);
  store_u16(b + 30, e.block_min_field_length);
  out.insert(out.end(), b, b + kPostingBlockEntryBytes);
}

namespace {

// Room for `more` bytes at the end of `out`. The capacity at least doubles
// when it grows: a region is built by thousands of appends to one buffer, and
// reserving the exact size each time would copy the whole buffer per append.
void reserve_for_append(Bytes& out, size_t more) {
  if (out.capacity() - out.size() >= more) return;
  // With capacity 1000, size 990 and 50 bytes to add, this reserves 2000 rather than 1040. An
  // append larger than the doubled capacity gets exactly what it needs.
  out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

}  // namespace

// The source must not be a view of `out` itself, because the reservation may move the buffer and
// leave such a view dangling. Once room is made, none of the piecewise inserts reallocates.
void append_bytes_chunked(Bytes& out, ByteView bytes) {
  reserve_for_append(out, bytes.size());
  for (size_t at = 0; at < bytes.size(); at += kCopyPiece) {
    const size_t n = std::min(kCopyPiece, bytes.size() - at);
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
  }
}

// Polls before the reservation, before each piece and at the end. After a stop `out` may already
// hold some of the pieces, so the caller has to discard it, as encode_stream does.
std::optional<InterruptReason> append_bytes_chunked_controlled(Bytes& out, ByteView bytes, StopCountdown& stop) {
  if (auto s = poll_query_interruption(stop.control)) return s;
  reserve_for_append(out, bytes.size());
  for (size_t at = 0; at < bytes.size(); at += kCopyPiece) {
    if (auto s = poll_query_interruption(stop.control)) return s;
    const size_t n = std::min(kCopyPiece, bytes.size() - at);
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
  }
  return poll_query_interruption(stop.control);
}

std::vector<BlockMaxima> compute_block_maxima(const PostingList& list, uint16_t postings_per_block,
                                              std::span<const uint32_t> field_lengths) {
  // No countdown means no stop, the one error block_maxima has, so the value is there. A block
  // size of 0 comes back as an empty vector.
  return std::move(block_maxima(list, postings_per_block, field_lengths, nullptr)).value();
}

std::vector<BlockMaxima> compute_block_maxima_block64(const PostingList& list,
                                                      std::span<const uint32_t> field_lengths) {
  return compute_block_maxima(list, kPostingsPerBlock, field_lengths);
}

Result<std::vector<BlockMaxima>, InterruptReason> compute_block_maxima_controlled(
    const PostingList& list, std::span<const uint32_t> field_lengths, StopCountdown& stop) {
  return block_maxima(list, kPostingsPerBlock, field_lengths, &stop);
}

std::vector<BlockMaxima> compute_block_maxima_block64(const FlatPostingList& list,
                                                      std::span<const uint32_t> field_lengths) {
  return std::move(block_maxima(list, kPostingsPerBlock, field_lengths, nullptr)).value();
}

Result<std::vector<BlockMaxima>, InterruptReason> compute_block_maxima_controlled(
    const FlatPostingList& list, std::span<const uint32_t> field_lengths, StopCountdown& stop) {
  return block_maxima(list, kPostingsPerBlock, field_lengths, &stop);
}

Result<std::optional<Bytes>, InterruptReason> append_to_qpst_stream(ByteView held, const FlatPostingList& more,
                                                                    std::span<const uint32_t> field_lengths,
                                                                    StopCountdown* stop) {
  using Out = std::optional<Bytes>;
  // A stop is passed on as an error, while an unreadable stream yields an empty optional. That
  // keeps "interrupted" apart from "can't be extended", where the list has to be encoded whole.
  auto decoded = decode_stream(held, stop);
  if (!decoded.ok()) {
    if (decoded.error().interrupt) return Err(*decoded.error().interrupt);
    return Out();
  }
  const DecodedPostingStream& d = *decoded;
  // Kept entries are copied as they are under a header with the current version and block size, so
  // a stream that differs in either can't be extended.
  if (d.version != kPostingStreamVersion || d.postings_per_block != kPostingsPerBlock) return Out();
  const size_t blocks = d.blocks.size();
  // Counts the blocks to keep. Blocks of 64, 64 and 10 postings keep 2 and reopen the third; with
  // a full last block all are kept, and an empty stream keeps 0.
  const size_t keep = blocks > 0 && d.blocks.back().postings_in_block < kPostingsPerBlock ? blocks - 1 : blocks;

  // The tail: the postings of a partial last block, then `more`.
  FlatPostingList tail;
  if (keep < blocks) {
    DecodedBlockValues values;
    if (!decode_qpst_block_values(d, keep, values).ok()) return Out();
    size_t at = 0;
    for (size_t i = 0; i < values.rows.size(); ++i) {
      QE_STOP_ON(step(stop));
      // Decoding leaves out the positions of an unbacked posting and those after it, so the tfs
      // can add up to more than is there. The test stops subspan from reaching past the end.
      if (values.tfs[i] > values.positions.size() - at) return Out();
      tail.push_back(values.rows[i], values.tfs[i], std::span(values.positions).subspan(at, values.tfs[i]));
      at += values.tfs[i];
    }
  }
  // The last kept row is the base of the tail's first delta. With nothing kept it is 0, so the
  // first posting stores its row itself.
  const uint32_t row_before = keep > 0 ? d.blocks[keep - 1].last_row : 0;
  for (size_t i = 0; i < more.size(); ++i) {
    QE_STOP_ON(step(stop));
    const FlatPostingView p = more[i];
    // The first posting to follow is compared with the last row of the tail, or of the kept blocks
    // if the tail is empty. With neither, any row will do, row 0 included, which a plain
    // comparison with row_before would refuse.
    const bool ascending = tail.empty() ? keep == 0 || p.row > row_before : p.row > tail[tail.size() - 1].row;
    if (!ascending) return Out();
    tail.push_back(p.row, p.tf, p.positions);
  }
  // The maxima of a reopened block are computed afresh over its old and new postings, since
  // additions can raise the largest tf or lower the smallest length.
  QE_TRY(const std::vector<BlockMaxima> maxima, block_maxima(tail, kPostingsPerBlock, field_lengths, stop));
  // Passing row_before makes the deltas those of a whole encode: with last kept row 500 and first
  // tail row 503, the tail stores 3, not 503.
  auto encoded = encode_stream(tail, kPostingsPerBlock, {}, maxima, stop, row_before);
  if (!encoded.ok()) {
    if (encoded.error().interrupt) return Err(*encoded.error().interrupt);
    return Out();
  }
  const Bytes& tail_bytes = *encoded;
  // The fresh bytes are decoded again to get their table and their three streams apart, as each
  // stream must be spliced in behind its kept part. An empty tail decodes to no blocks and adds
  // nothing.
  auto tail_decoded = decode_stream(tail_bytes, stop);
  if (!tail_decoded.ok()) {
    if (tail_decoded.error().interrupt) return Err(*tail_decoded.error().interrupt);
    return Out();
  }
  const DecodedPostingStream& t = *tail_decoded;

  // The kept blocks' bytes end where the re-encoded block's began.
  const uint64_t doc_keep = keep < blocks ? d.blocks[keep].doc_offset : d.doc_stream.size();
  const uint64_t tf_keep = keep < blocks ? d.blocks[keep].tf_offset : d.tf_stream.size();
  const uint64_t pos_keep = keep < blocks ? d.blocks[keep].position_offset : d.position_stream.size();
  // A reopened block's postings are taken off here because they are counted again in tail.size().
  // For 138 held postings with 10 reopened and 5 new ones, 128 + 15 gives 143.
  const uint64_t kept_postings = d.posting_count - (keep < blocks ? d.blocks[keep].postings_in_block : 0);
  const uint64_t postings = kept_postings + tail.size();
  const uint64_t block_count = keep + t.blocks.size();
  // Offsets and counts past 2^32 clamp in a whole encode; such a list is
  // encoded whole.
  if (doc_keep > d.doc_stream.size() || tf_keep > d.tf_stream.size() || pos_keep > d.position_stream.size() ||
      doc_keep + t.doc_stream.size() >= kU32Max || tf_keep + t.tf_stream.size() >= kU32Max ||
      pos_keep + t.position_stream.size() >= kU32Max || postings >= kU32Max || block_count >= kU32Max)
    return Out();

  Bytes out;
  out.reserve(kPostingStreamHeaderBytes + kPostingBlockEntryBytes * block_count + doc_keep + t.doc_stream.size() +
              tf_keep + t.tf_stream.size() + pos_keep + t.position_stream.size());
  out.insert(out.end(), kPostingStreamMagic, kPostingStreamMagic + 4);
  append_u16(out, kPostingStreamVersion);
  append_u16(out, kPostingsPerBlock);
  append_u32(out, static_cast<uint32_t>(postings));
  append_u32(out, static_cast<uint32_t>(block_count));
  // Kept entries need no change: their offsets count from the stream starts, so a longer table in
  // front of the streams doesn't shift them.
  append_bytes_chunked(out, held.subspan(kPostingStreamHeaderBytes, kPostingBlockEntryBytes * keep));
  for (PostingBlockEntry e : t.blocks) {
    QE_STOP_ON(step(stop));
    // Tail offsets count from the tail's own streams and are moved behind the kept bytes: with 48
    // kept doc bytes, offset 0 becomes 48. The limits tested above keep these sums within 32 bits.
    e.doc_offset += static_cast<uint32_t>(doc_keep);
    e.tf_offset += static_cast<uint32_t>(tf_keep);
    e.position_offset += static_cast<uint32_t>(pos_keep);
    write_qpst_block_table(e, out);
  }
  // Each stream is written whole, kept part then tail, before the next begins. Copying the three
  // kept streams together would break the layout the reader derives from the table.
  append_bytes_chunked(out, d.doc_stream.first(doc_keep));
  append_bytes_chunked(out, t.doc_stream);
  append_bytes_chunked(out, d.tf_stream.first(tf_keep));
  append_bytes_chunked(out, t.tf_stream);
  append_bytes_chunked(out, d.position_stream.first(pos_keep));
  append_bytes_chunked(out, t.position_stream);
  QE_STOP_ON(full_check(stop));
  return Out(std::move(out));
}

Result<DecodedPostingStream, PostingStreamError> decode_qpst_stream(ByteView bytes) {
  auto r = decode_stream(bytes, nullptr);
  // Decoding without a countdown can't be stopped, so a failure carries a stream error.
  if (!r.ok()) return Err(std::move(r.error().error));
  return std::move(r).value();
}

Result<DecodedPostingStream, ControlledStreamFailure> decode_qpst_stream_controlled(ByteView bytes,
                                                                                    StopCountdown& stop) {
  return decode_stream(bytes, &stop);
}

Result<uint64_t, PostingStreamError> unpack_qpst_values(ByteView bytes, uint8_t width, uint64_t n,
                                                        std::span<uint32_t> out) {
  if (width > 32) return Err(PostingStreamError::bit_width_too_large(width));
  if (width == 0) {
    // Width 0 reads no bytes and reports 0 consumed. The fill is limited by the room in `out`, so
    // a short span is filled as far as it goes instead of being refused.
    std::fill_n(out.begin(), std::min<uint64_t>(n, out.size()), 0u);
    return uint64_t{0};
  }
  // Both the input and the room for output are checked before unpacking. Five values of 3 bits
  // need (15 + 7) / 8 = 2 bytes, and that rounded size is what the caller gets back.
  const uint64_t needed = packed_bytes(n, width);
  if (bytes.size() < needed) return Err(PostingStreamError::truncated(needed, bytes.size()));
  if (out.size() < n) return Err(PostingStreamError::truncated(n, out.size()));
  const BitUnpackResult r = unpack_bit_packed_u32(bytes, width, n, out);
  if (!r.ok) return Err(PostingStreamError::truncated(needed, bytes.size()));
  return needed;
}

Result<void, PostingStreamError> decode_qpst_block_values(const DecodedPostingStream& stream, size_t index,
                                                          DecodedBlockValues& out) {
  out.rows.clear();
  out.tfs.clear();
  out.positions.clear();
  // Must be reset with the vectors, as callers reuse one object for many blocks and a mark left
  // from an earlier block would suppress this block's positions.
  out.unbacked_posting = SIZE_MAX;
  if (index >= stream.blocks.size()) return Ok{};
  const PostingBlockEntry& e = stream.blocks[index];
  const uint64_t n = e.postings_in_block;
  QE_TRY_VOID(block_stream_values(stream.doc_stream, e.doc_offset, e.doc_width, n, out.rows));
  QE_TRY_VOID(block_stream_values(stream.tf_stream, e.tf_offset, e.tf_width, n, out.tfs));
  // Width-0 positions are all 0, so at most one per posting can be used: a
  // longer run could never be ascending. Unpacking only the values the
  // postings can use keeps a damaged count from sizing memory.
  uint64_t position_values = e.position_count;
  // With two postings and a count of 1000, 3 zeros are unpacked. If the tfs are 1 and 999, the
  // first posting uses one and the second finds 2 left for 999, so it is marked as unbacked.
  if (e.position_width == 0) position_values = std::min<uint64_t>(position_values, n + 1);
  QE_TRY_VOID(block_stream_values(stream.position_stream, e.position_offset, e.position_width, position_values,
                                  out.positions));
  // Deltas run on across blocks, but the table holds each block's last row, so a block can be
  // decoded without those before it. From base 10, deltas 2 and 3 give rows 12 and 15.
  const uint32_t base = index == 0 ? 0 : stream.blocks[index - 1].last_row;
  prefix_sum_u32_saturating(out.rows, base);
  uint64_t cursor = 0;
  uint64_t materialized = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t tf = out.tfs[i];
    // Every posting must own at least one position; the rebuilding below reads the first value of
    // the run without asking.
    if (tf == 0) return Err(PostingStreamError(PostingStreamError::ZeroTermFrequency{}));
    // Compares with what is left instead of adding to the cursor. The cursor stays at or below
    // position_count because each earlier tf passed this same test.
    if (tf > e.position_count - cursor) return Err(PostingStreamError::truncated(e.position_count + 1ull, e.position_count));
    // Only reachable at width 0: the run repeats position 0. The rest of
    // the block is still checked, as its decode would be, before the list
    // check reports the repeat.
    if (out.unbacked_posting == SIZE_MAX && tf > position_values - cursor) out.unbacked_posting = i;
    if (out.unbacked_posting == SIZE_MAX) {
      // Gaps back to positions, saturating; most postings hold one or two.
      uint32_t* p = out.positions.data() + cursor;
      // The first value is already a position, so summing starts at the second: 3, 4, 1 becomes 3,
      // 7, 8 in place. A sum past 32 bits stays at the maximum, and a further one repeats it,
      // which the ascending check refuses.
      uint64_t at = p[0];
      for (uint32_t k = 1; k < tf; ++k) {
        at += p[k];
        p[k] = at > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(at);
        at = p[k];
      }
      materialized += tf;
    }
    // Advances for unbacked postings as well, so later tfs are still measured against the full
    // position count, while `materialized` stands still.
    cursor += tf;
  }
  // Cuts off unpacked values that belong to no materialized posting, which leaves the vector as
  // long as the tfs of the postings before any unbacked one.
  out.positions.resize(materialized);
  return Ok{};
}

Result<PostingList, PostingStreamError> decode_qpst_block(const DecodedPostingStream& stream, size_t index) {
  DecodedBlockValues values;
  QE_TRY_VOID(decode_qpst_block_values(stream, index, values));
  // Gives the error the ascending check would give for a repeated position 0. It must come before
  // the copying, which assumes that each posting's tf positions are present.
  if (values.unbacked_posting != SIZE_MAX) return Err(PostingStreamError::positions_not_ascending(0));
  PostingList out;
  out.reserve(values.rows.size());
  size_t cursor = 0;
  for (size_t i = 0; i < values.rows.size(); ++i) {
    LexicalPosting p;
    p.row = values.rows[i];
    p.tf = values.tfs[i];
    p.positions.assign(values.positions.begin() + cursor, values.positions.begin() + cursor + p.tf);
    cursor += p.tf;
    out.push_back(std::move(p));
  }
  return out;
}

Result<PostingList, PostingStreamError> decode_qpst_postings(const DecodedPostingStream& stream) {
  PostingList out;
  // Every posting that can decode has a nonzero tf, so at least one bit of
  // the tf stream: the reservation never exceeds what the bytes can hold.
  out.reserve(std::min<uint64_t>(stream.posting_count, 8 * uint64_t{stream.tf_stream.size()}));
  DecodedBlockValues values;
  // One values object serves all blocks so that its vectors keep their storage; the position
  // cursor restarts at 0 with each block.
  for (size_t b = 0; b < stream.blocks.size(); ++b) {
    QE_TRY_VOID(decode_qpst_block_values(stream, b, values));
    size_t cursor = 0;
    for (size_t i = 0; i < values.rows.size(); ++i) {
      LexicalPosting p;
      p.row = values.rows[i];
      p.tf = values.tfs[i];
      if (i == values.unbacked_posting) {
        // Two of its zero positions stand for the run: the list check
        // judges its row first and then fails on the repeated 0.
        p.tf = 2;
        p.positions = {0, 0};
      } else {
        // The cursor moves on in this branch alone. That is enough, because an unbacked posting is
        // refused by the list check below and ends the decoding.
        p.positions.assign(values.positions.begin() + cursor, values.positions.begin() + cursor + p.tf);
        cursor += p.tf;
      }
      // Checks against the end of the whole output, so a block whose first row doesn't rise above
      // the last row of the previous block is refused as well.
      QE_TRY_VOID(validate_posting_list_input(out, std::move(p)));
    }
  }
  return out;
}

}  // namespace qe
