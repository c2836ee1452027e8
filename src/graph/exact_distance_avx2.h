// The AVX2 form of the build's exact squared distances: many rows against
// one, four rows per vector, each lane summing its own distance in index
// order, so every result has the same bits as the scalar sum. Call only when
// the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe {

// out[k] = sum over i of ((double)a[i] - (double)row(ids[k])[i])^2, row r at
// base + r * dims.
void exact_squared_distances_avx2(const float* a, const float* base, const uint32_t* ids, size_t count,
                                  uint32_t dims, double* out);

}  // namespace qe
