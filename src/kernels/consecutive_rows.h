// Whether the rows a kernel is told to ask for ahead lie one after another
// in memory, as in a scan of every row of a segment. The vector kernels then
// ask for that one block's lines in address order, a single stream the
// cache's own prefetcher follows, instead of a line of each row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe {

inline bool consecutive_rows(const float* const* rows, size_t count, size_t dims) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(rows[0]);
  for (size_t r = 1; r < count; ++r)
    if (reinterpret_cast<uintptr_t>(rows[r]) != first + r * dims * sizeof(float)) return false;
  return true;
}

}  // namespace qe
