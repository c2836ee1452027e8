// The memory-bandwidth reference the scan benchmarks compare with: a plain
// sum of 64-bit words with four independent accumulators, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe::bench {

inline uint64_t plain_sum(const float* data, size_t count) {
  const uint64_t* words = reinterpret_cast<const uint64_t*>(data);
  const size_t n = count / 2;
  uint64_t a = 0, b = 0, c = 0, e = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a += words[i];
    b += words[i + 1];
    c += words[i + 2];
    e += words[i + 3];
  }
  for (; i < n; ++i) a += words[i];
  return a + b + c + e;
}

}  // namespace qe::bench
