// Unpacking of fixed-width bit-packed unsigned integers and the saturating
// running sum that turns a block of deltas back into document ids. Posting
// cursors call both once per block they load, so neither allocates.
//
// Bit layout: the input is one little-endian bit stream (bit k is bit k % 8 of
// byte k / 8). Value i of width w occupies stream bits i*w .. i*w + w - 1,
// least significant bit first, with no gaps; a block of n values takes
// ceil(n * w / 8) bytes and the bits of its last byte past the last value are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sys/bytes.h"

namespace qe {

inline constexpr uint8_t kMaxBitPackedWidth = 32;

struct BitUnpackResult {
  bool ok = false;
  // ceil(n * width / 8), reported on failure too so callers can skip the
  // block or say how many bytes it needed; 0 for width 0 and whenever
  // n * width does not fit in 64 bits.
  uint64_t byte_count = 0;
};

// Unpacks `n` values of `width` bits from `input` into output[0 .. n).
// Fails (outputs then unspecified) when the width is above 32, when
// output.size() < n (width 0 included), or when input is shorter than the
// byte count. Width 0 reads nothing and yields n zeros. Never reads past the
// end of `input`; may read input bytes past the block when they exist.
[[nodiscard]] BitUnpackResult unpack_bit_packed_u32(ByteView input, uint8_t width, uint64_t n,
                                                    std::span<uint32_t> output);

// Value `index` of a block of n values read alone: none exactly when
// unpack_bit_packed_u32 would fail on `input`, width and n for lack of
// input bytes or a width above 32 (the output's room is the caller's to
// check). An index at or past n reads 0. Never reads past the end of `input`.
[[nodiscard]] std::optional<uint32_t> bit_packed_u32_at(ByteView input, uint8_t width, uint64_t n, uint64_t index);

// In place: values[0] = base + values[0], values[i] = values[i-1] + values[i],
// every sum saturating at 2^32 - 1. An empty buffer is left alone.
void prefix_sum_u32_saturating(std::span<uint32_t> values, uint32_t base);

}  // namespace qe
