// Shared routines of graph construction: exact-size growth of working
// vectors, fixed-capacity pushes, scored candidates with their two orders
// and heap sort, the bounded result list, the Bit4 lookups and score of a
// node against a quantized query, and the reordering that puts the entry
// rows first in the build order.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "graph/graph_build_error.h"
#include "kernels/dispatch.h"
#include "quant/int8.h"
#include "segment/vector_region.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct ScoredCandidate {
  double score = 0.0;  // squared distance
  uint32_t node = 0;
  bool operator==(const ScoredCandidate&) const = default;
};

enum class CandidateOrder : uint8_t {
  Ascending,   // score in IEEE total order, then node ascending
  Descending,  // score descending in total order, then node descending
};

// The f64 bit pattern as a signed integer with the value bits of negative
// patterns flipped: integer order is the IEEE total order.
inline int64_t total_order_key(double v) {
  int64_t bits;
  __builtin_memcpy(&bits, &v, 8);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// a before b in the ascending order.
inline bool candidate_ascending_less(const ScoredCandidate& a, const ScoredCandidate& b) {
  const int64_t ka = total_order_key(a.score);
  const int64_t kb = total_order_key(b.score);
  return ka != kb ? ka < kb : a.node < b.node;
}

inline bool candidate_less(const ScoredCandidate& a, const ScoredCandidate& b, CandidateOrder order) {
  return order == CandidateOrder::Ascending ? candidate_ascending_less(a, b) : candidate_ascending_less(b, a);
}

// In-place heap sort by `order`.
void heap_sort_candidates(std::span<ScoredCandidate> entries, CandidateOrder order);

// Makes room for exactly `additional` more elements (no doubling) and
// returns the capacity in bytes.
template <class T>
[[nodiscard]] Result<uint64_t, GraphBuildError> grow_graph_vector(std::vector<T>& vector, uint64_t additional,
                                                                   const char* name) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(additional, uint64_t{sizeof(T)}, &bytes) || bytes > uint64_t{PTRDIFF_MAX})
    return Err(GraphBuildError::geometry(std::string(name) + " allocation overflow"));
  uint64_t wanted = 0;
  if (__builtin_add_overflow(uint64_t{vector.size()}, additional, &wanted) || wanted > vector.max_size())
    return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed(name, bytes)));
  if (wanted > vector.capacity()) {
    try {
      vector.reserve(static_cast<size_t>(wanted));
    } catch (const std::bad_alloc&) {
      return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed(name, bytes)));
    } catch (const std::length_error&) {
      return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed(name, bytes)));
    }
  }
  uint64_t capacity_bytes = 0;
  if (__builtin_mul_overflow(uint64_t{vector.capacity()}, uint64_t{sizeof(T)}, &capacity_bytes))
    return Err(GraphBuildError::geometry(std::string(name) + " capacity overflow"));
  return capacity_bytes;
}

// Appends to a vector sized beforehand; a full vector fails with
// "{} fixed capacity exhausted" and appends nothing.
template <class T>
[[nodiscard]] Result<void, GraphBuildError> push_fixed(std::vector<T>& vector, const T& value, const char* name) {
  if (vector.size() >= vector.capacity())
    return Err(GraphBuildError::geometry(std::string(name) + " fixed capacity exhausted"));
  vector.push_back(value);
  return Ok{};
}

[[nodiscard]] Result<void, GraphBuildError> resize_fixed_zeroed(std::vector<uint8_t>& vector, uint64_t new_length,
                                                               const char* name);
[[nodiscard]] Result<void, GraphBuildError> resize_fixed_filled(std::vector<uint32_t>& vector, uint64_t new_length,
                                                               uint32_t value, const char* name);

// Inserts into the ascending list "result" and drops its last entry when it
// held `limit` entries before; the list keeps the `limit` best, ascending.
// (Insertion into the sorted list gives the same list as appending and heap
// sorting.)
[[nodiscard]] Result<void, GraphBuildError> push_bounded_result(std::vector<ScoredCandidate>& list,
                                                               const ScoredCandidate& candidate, uint64_t limit);

// The Bit4 rows of a segment as the build reads them.
struct Bit4BuildView {
  uint32_t node_count = 0;
  uint32_t dims = 0;
  std::span<const Bit4FactorWords> factors;
  ByteView codes;           // node_count rows of `stride` bytes
  uint64_t stride = 0;      // ceil(dims / 2)
  const KernelTable* kernels = nullptr;  // slot 7 is called
};

// A quantized query with the sum of its codes per 256-dimension chunk.
struct PreparedBit4Query {
  QuantizedQuery query;
  std::vector<int32_t> chunk_sums;
};
inline constexpr uint32_t kBit4ScoreChunk = 256;
[[nodiscard]] PreparedBit4Query prepare_bit4_query(QuantizedQuery query);

[[nodiscard]] Result<Bit4FactorWords, GraphBuildError> bit4_factors_of(const Bit4BuildView& view, uint32_t node);
[[nodiscard]] Result<ByteView, GraphBuildError> bit4_code_row_of(const Bit4BuildView& view, uint32_t node);
// max(x + (f0 f1)^2 - t, 0) with t = 2 * f32(E * (f0 * f2 * scale)), E the
// slot-7 dot of the node's code against the query.
[[nodiscard]] Result<ScoredCandidate, GraphBuildError> bit4_score_of_node(const Bit4BuildView& view,
                                                                         const PreparedBit4Query& query, uint32_t node,
                                                                         double query_squared_norm);

// Every occurrence of the entry rows removed, then the entry rows first in
// their given order.
void move_entries_to_front(std::vector<uint32_t>& order, std::span<const uint32_t> entries);

}  // namespace qe
