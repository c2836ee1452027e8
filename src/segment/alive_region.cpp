#include "segment/alive_region.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

uint64_t bitmap_bytes(uint32_t rows) { return (uint64_t{rows} + 7) / 8; }

// Adds every maximal run of set (alive) or clear (deleted) bits to the two
// sets, eight bytes at a time, so a mostly-alive segment costs a few ranges.
void collect_runs(ByteView bitmap, uint32_t rows, DecodedAlive& out) {
  uint64_t run_start = 0;
  bool run_alive = rows > 0 && (bitmap[0] & 1) != 0;
  auto close_run = [&](uint64_t end) {
    if (end == run_start) return;
    (run_alive ? out.alive : out.deleted).addRange(run_start, end);
    run_start = end;
  };
  uint64_t bit = 0;
  while (bit < rows) {
    const uint64_t byte = bit / 8;
    const uint64_t avail = std::min<uint64_t>(8, bitmap.size() - byte);
    uint64_t word = 0;
    std::memcpy(&word, bitmap.data() + byte, static_cast<size_t>(avail));
    uint64_t width = std::min<uint64_t>(avail * 8, rows - bit);
    if (width < 64) word &= (uint64_t{1} << width) - 1;
    // Walk the word's runs: flip to find the next boundary from each side.
    uint64_t pos = 0;
    while (pos < width) {
      const uint64_t rest = run_alive ? ~word >> pos : word >> pos;
      const uint64_t len = rest == 0 ? 64 - pos : static_cast<uint64_t>(__builtin_ctzll(rest));
      if (pos + len >= width) {
        pos = width;
        break;
      }
      pos += len;
      close_run(bit + pos);
      run_alive = !run_alive;
    }
    bit += width;
  }
  close_run(rows);
}

}  // namespace

Bytes encode_alive_region(uint32_t row_count, const ::Roaring& alive) {
  const uint64_t b = bitmap_bytes(row_count);
  Bytes out;
  out.reserve(static_cast<size_t>(8 + b));
  append_u32(out, row_count);
  append_u32(out, static_cast<uint32_t>(b));
  out.resize(static_cast<size_t>(8 + b), 0);
  for (::RoaringSetBitForwardIterator it = alive.begin(); it != alive.end(); ++it) {
    const uint32_t r = *it;
    if (r >= row_count) break;  // ascending: nothing further is a row
    out[8 + r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return out;
}

Result<DecodedAlive, SegmentError> decode_alive_region(ByteView region) {
  const uint64_t size = region.size();
  if (size < 8) {
    // The two length fields are read like every other region's fields, so a
    // short region fails the way the shared bounded reader reports it.
    const uint64_t position = size < 4 ? 0 : 4;
    return Err(SegmentError::columns("alive truncated at " + num(position) + ", need 4, total " + num(size)));
  }
  const uint32_t rows = load_u32(region.data());
  const uint32_t declared = load_u32(region.data() + 4);
  const uint64_t expected = bitmap_bytes(rows);
  if (declared != expected) {
    return Err(SegmentError::alive("bitmap length " + num(declared) + ", expected " + num(expected)));
  }
  if (size < 8 + expected) {
    return Err(SegmentError::metadata_semantic(
        "alive truncated at 8, need " + num(expected) + ", total " + num(size),
        AliveBitmapTruncation{rows, 8, expected, size - 8}));
  }
  if (size > 8 + expected) {
    return Err(SegmentError::alive("alive has " + num(size - 8 - expected) + " trailing bytes"));
  }
  const ByteView bitmap = region.subspan(8);
  if (rows % 8 != 0 && expected > 0 && (bitmap[expected - 1] >> (rows % 8)) != 0) {
    return Err(SegmentError::alive("non-zero bitmap tail padding"));
  }
  DecodedAlive out;
  out.row_count = rows;
  collect_runs(bitmap, rows, out);
  return out;
}

}  // namespace qe
