/*
 * Supplies graph construction with candidate sorting, vector growth that stays within reserved
 * capacity, and the approximate distance of a node to a quantized query. A query goes through
 * prepare_bit4_query first; bit4_score_of_node then pairs its chunk sums with the same chunks of
 * the node's packed row. Candidates are ordered by score and then by node id, so equal scores
 * still have one fixed order. Failures come back as GraphBuildError values, and the capacity
 * checks run before a vector is changed.
 */
#include "graph/graph_build_resources.h"

#include <algorithm>
#include <cmath>

#include "quant/quantization_error.h"

namespace qe {

namespace {

// Moves heap[root] down until no child inside [0, end) is greater under `order`. The children of i
// are 2i + 1 and 2i + 2; with end = 4, node 1 has only child 3, so the bound is tested before the
// sibling is read.
void sift_down(std::span<ScoredCandidate> heap, size_t root, size_t end, CandidateOrder order) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && candidate_less(heap[child], heap[child + 1], order)) ++child;
    if (!candidate_less(heap[root], heap[child], order)) return;
    std::swap(heap[root], heap[child]);
    root = child;
  }
}

}  // namespace

void heap_sort_candidates(std::span<ScoredCandidate> entries, CandidateOrder order) {
  const size_t len = entries.size();
  if (len < 2) return;
  // len / 2 - 1 is the last index that has a child: for len = 5 the loop sifts 1, then 0. The
  // decrement inside the test lets the unsigned counter end after 0.
  for (size_t parent = len / 2; parent-- > 0;) sift_down(entries, parent, len, order);
  for (size_t end = len - 1; end > 0; --end) {
    // The greatest entry left goes to its final place, and the heap then shrinks to exclude it.
    std::swap(entries[0], entries[end]);
    sift_down(entries, 0, end, order);
  }
}

Result<void, GraphBuildError> resize_fixed_zeroed(std::vector<uint8_t>& vector, uint64_t new_length, const char* name) {
  // This only grows: a shorter or equal length succeeds and leaves the contents alone.
  if (new_length <= vector.size()) return Ok{};
  // Refusing to pass the capacity means the resize below cannot reallocate, so pointers into the
  // vector stay valid.
  if (new_length > vector.capacity())
    return Err(GraphBuildError::geometry(std::string(name) + " fixed capacity exhausted"));
  vector.resize(static_cast<size_t>(new_length), 0);
  return Ok{};
}

Result<void, GraphBuildError> resize_fixed_filled(std::vector<uint32_t>& vector, uint64_t new_length, uint32_t value,
                                                  const char* name) {
  if (new_length <= vector.size()) return Ok{};
  if (new_length > vector.capacity())
    return Err(GraphBuildError::geometry(std::string(name) + " fixed capacity exhausted"));
  // Only the new tail takes `value`; elements already present keep theirs.
  vector.resize(static_cast<size_t>(new_length), value);
  return Ok{};
}

Result<void, GraphBuildError> push_bounded_result(std::vector<ScoredCandidate>& list, const ScoredCandidate& candidate,
                                                  uint64_t limit) {
  // The insertion precedes the drop, so a full list briefly holds limit + 1 entries and needs that
  // much capacity.
  if (list.size() >= list.capacity()) return Err(GraphBuildError::geometry("result fixed capacity exhausted"));
  const bool was_full = list.size() >= limit;
  // With limit 2 and scores 1, 3, a candidate of 2 leaves 1, 2, while a candidate of 5 is inserted
  // last and dropped again.
  const auto at = std::upper_bound(list.begin(), list.end(), candidate, candidate_ascending_less);
  list.insert(at, candidate);
  if (was_full) list.pop_back();
  return Ok{};
}

PreparedBit4Query prepare_bit4_query(QuantizedQuery query) {
  PreparedBit4Query out;
  const size_t d = query.codes.size();
  // Rounds up to whole chunks: 300 codes give two sums, over codes 0-255 and 256-299.
  out.chunk_sums.reserve((d + kBit4ScoreChunk - 1) / kBit4ScoreChunk);
  for (size_t start = 0; start < d; start += kBit4ScoreChunk) {
    const size_t end = std::min<size_t>(d, start + kBit4ScoreChunk);
    int32_t sum = 0;
    for (size_t i = start; i < end; ++i) sum += query.codes[i];
    out.chunk_sums.push_back(sum);
  }
  out.query = std::move(query);
  return out;
}

Result<Bit4FactorWords, GraphBuildError> bit4_factors_of(const Bit4BuildView& view, uint32_t node) {
  if (node >= view.node_count) return Err(GraphBuildError::node_outside_rows(node, view.node_count));
  if (node >= view.factors.size())
    return Err(GraphBuildError::geometry("Bit4 factor " + std::to_string(node) + " is unavailable"));
  return view.factors[node];
}

Result<ByteView, GraphBuildError> bit4_code_row_of(const Bit4BuildView& view, uint32_t node) {
  if (node >= view.node_count) return Err(GraphBuildError::node_outside_rows(node, view.node_count));
  uint64_t offset = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(uint64_t{node}, view.stride, &offset))
    return Err(GraphBuildError::geometry("Bit4 row offset overflow"));
  if (__builtin_add_overflow(offset, view.stride, &end)) return Err(GraphBuildError::geometry("Bit4 row end overflow"));
  if (end > view.codes.size())
    return Err(GraphBuildError::geometry("Bit4 row " + std::to_string(node) + " is outside validated codes"));
  return view.codes.subspan(static_cast<size_t>(offset), static_cast<size_t>(view.stride));
}

Result<ScoredCandidate, GraphBuildError> bit4_score_of_node(const Bit4BuildView& view, const PreparedBit4Query& q,
                                                            uint32_t node, double x) {
  QE_TRY(Bit4FactorWords f, bit4_factors_of(view, node));
  QE_TRY(ByteView code, bit4_code_row_of(view, node));
  const uint64_t d = view.dims;
  // Two codes share a byte, so 5 dimensions take 3 bytes and the low nibble of the last one is
  // unused.
  const uint64_t expected = d / 2 + d % 2;
  if (code.size() != expected)
    return Err(GraphBuildError::bit4_score(QuantizationError::packed_length(expected, code.size())));
  if (d % 2 == 1 && (code[expected - 1] & 0x0F) != 0)
    return Err(GraphBuildError::bit4_score(QuantizationError::non_zero_padding(code[expected - 1], 0x0F)));
  double t = 0.0;
  // A zero f[0] makes the dot term zero whatever the codes are, so the kernel call is skipped.
  if (f[0] != 0.0f) {
    const KernelTable& kernels = view.kernels != nullptr ? *view.kernels : distance_kernels();
    const int8_t* codes = q.query.codes.data();
    const size_t qd = std::min<size_t>(q.query.codes.size(), d);
    int32_t total = 0;
    size_t chunk = 0;
    for (size_t start = 0; start < qd; start += kBit4ScoreChunk, ++chunk) {
      const size_t len = std::min<size_t>(kBit4ScoreChunk, qd - start);
      // `start` is a multiple of 256, so start / 2 falls on a byte boundary. For 300 dimensions
      // the second chunk has 44 codes and reads 22 bytes from byte 128.
      const int32_t part =
          kernels.bit4_int8_dot_raw(codes + start, len, q.chunk_sums[chunk], code.data() + start / 2, (len + 1) / 2);
      if (__builtin_add_overflow(total, part, &total))
        return Err(GraphBuildError::geometry("controlled Bit4 score overflow"));
    }
    const double scaled = static_cast<double>(total) * (static_cast<double>(f[0]) * static_cast<double>(f[2]) * q.query.scale);
    // Rounding to float before doubling is part of the score; without it the last bits change, and
    // with them possibly the candidate order.
    t = 2.0 * static_cast<double>(static_cast<float>(scaled));
  }
  const double m = static_cast<double>(f[0]) * static_cast<double>(f[1]);
  // The estimate can dip below zero, as with x = 4, m = 2 and t = 8.1, and is then clamped to 0.
  const double score = std::fmax(x + m * m - t, 0.0);
  return ScoredCandidate{score, node};
}

void move_entries_to_front(std::vector<uint32_t>& order, std::span<const uint32_t> entries) {
  // Compacts in place, then shifts the rest up behind the entries (no
  // second n-sized buffer).
  size_t kept = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t row = order[i];
    // `kept` cannot pass i, so no unread row is overwritten. Order 3, 0, 2, 1 with entries 2, 3
    // compacts to 0, 1 and ends as 2, 3, 0, 1.
    if (std::find(entries.begin(), entries.end(), row) == entries.end()) order[kept++] = row;
  }
  order.resize(kept);
  order.insert(order.begin(), entries.begin(), entries.end());
}

}  // namespace qe
