#include "segment/bit_packing.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace qe {

namespace {

// Values are decoded in groups of eight: a group of width W is exactly W
// bytes, so with W a compile-time constant every value's byte offset, shift
// and mask are constants and each value costs one unaligned 64-bit load, a
// shift and a mask (W <= 32 plus a shift of at most 7 fits in 64 bits).

template <unsigned W>
constexpr uint64_t value_mask() {
  return W == 32 ? 0xffffffffull : ((uint64_t{1} << W) - 1);
}

template <unsigned W>
inline void unpack_group_of_8(const uint8_t* in, uint32_t* out) {
#pragma GCC unroll 8
  for (unsigned j = 0; j < 8; ++j) {
    const unsigned bit = j * W;
    out[j] = static_cast<uint32_t>((load_u64(in + bit / 8) >> (bit % 8)) & value_mask<W>());
  }
}

// Decodes `count` values starting at bit 0 of `in`, which must allow a 64-bit
// load at the byte of every value's first bit.
template <unsigned W>
inline void unpack_each(const uint8_t* in, uint32_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t{i} * W;
    out[i] = static_cast<uint32_t>((load_u64(in + bit / 8) >> (bit % 8)) & value_mask<W>());
  }
}

template <unsigned W>
void unpack_width(const uint8_t* in, size_t in_size, uint32_t* out, size_t n) {
  // Whole groups straight from the input while every 8-byte load of the
  // group stays inside it: the last load of a group starts before byte W of
  // the group, so W + 8 bytes from the group's start are enough.
  size_t groups = n / 8;
  size_t safe_groups = in_size >= W + 8 ? (in_size - 8) / W : 0;
  if (safe_groups > groups) safe_groups = groups;
  for (size_t g = 0; g < safe_groups; ++g) unpack_group_of_8<W>(in + g * W, out + g * 8);

  // The rest (at most W + 8 bytes and 8 values short of it) is copied into a
  // zero-padded buffer, so nothing past the input is ever read.
  const size_t done = safe_groups * 8;
  if (done == n) return;
  const size_t start = safe_groups * W;
  const size_t needed = static_cast<size_t>((uint64_t{n} * W + 7) / 8) - start;
  std::array<uint8_t, 2 * 32 + 16> tail{};
  std::copy_n(in + start, needed, tail.data());
  unpack_each<W>(tail.data(), out + done, n - done);
}

using UnpackFn = void (*)(const uint8_t*, size_t, uint32_t*, size_t);

template <size_t... Ws>
constexpr std::array<UnpackFn, sizeof...(Ws)> make_table(std::index_sequence<Ws...>) {
  return {&unpack_width<static_cast<unsigned>(Ws + 1)>...};
}

// kUnpackers[w - 1] decodes width w.
constexpr auto kUnpackers = make_table(std::make_index_sequence<kMaxBitPackedWidth>());

}  // namespace

BitUnpackResult unpack_bit_packed_u32(ByteView input, uint8_t width, uint64_t n,
                                      std::span<uint32_t> output) {
  if (width == 0) {
    // Nothing is read; the block is n zeros. A short output fails like at
    // every other width rather than succeed with fewer values than asked.
    if (output.size() < n) return {false, 0};
    std::fill_n(output.data(), static_cast<size_t>(n), 0u);
    return {true, 0};
  }
  uint64_t bits = 0;
  if (__builtin_mul_overflow(n, uint64_t{width}, &bits)) return {false, 0};
  const uint64_t byte_count = bits / 8 + (bits % 8 != 0);
  if (width > kMaxBitPackedWidth) return {false, byte_count};
  if (output.size() < n || input.size() < byte_count) return {false, byte_count};
  kUnpackers[width - 1](input.data(), input.size(), output.data(), static_cast<size_t>(n));
  return {true, byte_count};
}

std::optional<uint32_t> bit_packed_u32_at(ByteView input, uint8_t width, uint64_t n, uint64_t index) {
  if (width == 0) return 0;
  uint64_t bits = 0;
  if (__builtin_mul_overflow(n, uint64_t{width}, &bits)) return std::nullopt;
  const uint64_t byte_count = bits / 8 + (bits % 8 != 0);
  if (width > kMaxBitPackedWidth || input.size() < byte_count) return std::nullopt;
  if (index >= n) return 0;
  // The value's bits start in byte bit / 8 and span at most 5 bytes, all
  // inside the block.
  const uint64_t bit = index * width;
  const uint64_t byte = bit / 8;
  const uint64_t take = std::min<uint64_t>(input.size() - byte, 5);
  uint64_t word = 0;
  for (uint64_t i = 0; i < take; ++i) word |= uint64_t{input[byte + i]} << (8 * i);
  return static_cast<uint32_t>((word >> (bit % 8)) & ((uint64_t{1} << width) - 1));
}

void prefix_sum_u32_saturating(std::span<uint32_t> values, uint32_t base) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The running sum is kept in 64 bits: it cannot wrap before it passes
  // 2^32 - 1, and once it has, every later output is the maximum, so the
  // saturation is one rarely taken branch. Values are taken in pairs whose
  // sum is formed off the dependency chain: one chained addition per two
  // outputs.
  uint32_t* p = values.data();
  const size_t n = values.size();
  uint64_t sum = base;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint64_t first = sum + p[i];
    sum += uint64_t{p[i]} + p[i + 1];
    if (sum >= kMax) break;
    p[i] = static_cast<uint32_t>(first);
    p[i + 1] = static_cast<uint32_t>(sum);
  }
  if (i + 2 <= n) sum -= uint64_t{p[i]} + p[i + 1];  // redo the pair that saturated
  for (; i < n; ++i) {
    sum += p[i];
    if (sum >= kMax) {
      std::fill(p + i, p + n, static_cast<uint32_t>(kMax));
      return;
    }
    p[i] = static_cast<uint32_t>(sum);
  }
}

}  // namespace qe
