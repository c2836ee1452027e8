/*
 * Scans forward once and stops at the first bad sequence, so all bytes before the reported index
 * are valid. Each pass of the loop starts at a sequence boundary and consumes eight ASCII bytes,
 * one ASCII byte or one whole multi-byte sequence.
 */
#include "sys/utf8_check.h"

#include <cstring>

namespace qe {

std::string Utf8Failure::describe() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Failure> find_utf8_failure(ByteView bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  auto is_cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    // ASCII runs dominate real text: check eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      // The copy avoids an unaligned read; the mask tests each byte's top bit, so byte order does
      // not matter.
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto invalid = [&](size_t len) { return Utf8Failure{start, len}; };
    auto incomplete = [&] { return Utf8Failure{start, std::nullopt}; };
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!is_cont(bytes[i + 1])) return invalid(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const uint8_t second = bytes[i + 1];
      // The narrowed second-byte ranges reject overlong forms after E0 and surrogates after ED: ED
      // A0 fails here, although A0 is a continuation byte.
      const bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                      (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                      (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                      (first >= 0xEE && is_cont(second));
      // The rejected byte is not counted: E2 28 gives length 1, E2 82 28 gives 2, and E2 82 at the
      // end is incomplete.
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!is_cont(bytes[i + 2])) return invalid(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const uint8_t second = bytes[i + 1];
      const bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                      (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
                      (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!is_cont(bytes[i + 2])) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!is_cont(bytes[i + 3])) return invalid(3);
      i += 4;
    } else {
      // Reached by 0x80 to 0xC1 and 0xF5 to 0xFF, which cannot start a sequence.
      return invalid(1);
    }
  }
  return std::nullopt;
}

}  // namespace qe
