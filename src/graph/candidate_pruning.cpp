#include "graph/candidate_pruning.h"

#include "graph/exact_distance_avx2.h"
#include "kernels/dispatch.h"

#include <algorithm>
#include <string>

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Up to this many candidates (a build's L + R), repeats are found by a
// linear search of the ids kept so far.
constexpr size_t kLinearDedupCandidates = 256;

// Pruning measures the entries this many at a time (the AVX2 distance
// kernel's widest group).
constexpr size_t kPruneBlock = 16;

Result<const float*, GraphBuildError> exact_row(std::span<const float> rows, uint32_t dims, uint32_t row) {
  uint64_t start = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(uint64_t{row}, uint64_t{dims}, &start))
    return Err(GraphBuildError::geometry("exact row offset overflow"));
  if (__builtin_mul_overflow(uint64_t{row} + 1, uint64_t{dims}, &end))
    return Err(GraphBuildError::geometry("exact row end overflow"));
  if (end > rows.size()) return Err(GraphBuildError::geometry("exact row " + num(row) + " is unavailable"));
  return rows.data() + start;
}

// The sum in index order, one f64 accumulator: the order fixes the bits.
inline double squared_distance(const float* a, const float* b, uint32_t dims) {
  double sum = 0.0;
  for (uint32_t i = 0; i < dims; ++i) {
    const double diff = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += diff * diff;
  }
  return sum;
}

}  // namespace

void exact_squared_distances_to_rows(const ExactRows& rows, uint32_t a, std::span<const uint32_t> ids,
                                     std::span<double> out) {
  const uint32_t d = rows.dims;
  const float* base = rows.values.data();
  const float* ra = base + uint64_t{a} * d;
  // Follow the process's chosen kernel family (QE_KERNEL or detection), so a
  // forced scalar run never executes AVX2 code; both paths give identical sums.
  const bool avx2 = distance_kernels().arm == KernelArm::Avx2;
  if (avx2 && !ids.empty()) {
    exact_squared_distances_avx2(ra, base, ids.data(), ids.size(), d, out.data());
    return;
  }
  exact_squared_distances_scalar(rows, a, ids, out);
}

void exact_squared_distances_scalar(const ExactRows& rows, uint32_t a, std::span<const uint32_t> ids,
                                    std::span<double> out) {
  const uint32_t d = rows.dims;
  const float* base = rows.values.data();
  const float* ra = base + uint64_t{a} * d;
  size_t k = 0;
  // Four independent chains: each distance keeps its own index-order sum.
  for (; k + 4 <= ids.size(); k += 4) {
    const float* b0 = base + uint64_t{ids[k]} * d;
    const float* b1 = base + uint64_t{ids[k + 1]} * d;
    const float* b2 = base + uint64_t{ids[k + 2]} * d;
    const float* b3 = base + uint64_t{ids[k + 3]} * d;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (uint32_t i = 0; i < d; ++i) {
      const double x = static_cast<double>(ra[i]);
      const double d0 = x - static_cast<double>(b0[i]);
      const double d1 = x - static_cast<double>(b1[i]);
      const double d2 = x - static_cast<double>(b2[i]);
      const double d3 = x - static_cast<double>(b3[i]);
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    out[k] = s0;
    out[k + 1] = s1;
    out[k + 2] = s2;
    out[k + 3] = s3;
  }
  for (; k < ids.size(); ++k) out[k] = squared_distance(ra, base + uint64_t{ids[k]} * d, d);
}

Result<double, GraphBuildError> exact_squared_distance_between_rows(std::span<const float> rows, uint32_t dims,
                                                                    uint32_t a, uint32_t b) {
  QE_TRY(const float* ra, exact_row(rows, dims, a));
  QE_TRY(const float* rb, exact_row(rows, dims, b));
  return squared_distance(ra, rb, dims);
}

Result<std::vector<uint32_t>, GraphBuildError> robust_prune_neighbors(const ExactRows& rows, uint32_t v,
                                                                      std::span<const uint32_t> candidates,
                                                                      float alpha, uint32_t target,
                                                                      PruneScratch& scratch) {
  const uint32_t d = rows.dims;
  const uint32_t n = rows.node_count;
  if (d == 0) return Err(GraphBuildError::geometry("alpha prune requires non-zero dimensions"));
  uint64_t total = 0;
  if (__builtin_mul_overflow(uint64_t{n}, uint64_t{d}, &total))
    return Err(GraphBuildError::geometry("exact row length overflow"));
  if (rows.values.size() != total)
    return Err(GraphBuildError::geometry("exact rows contain " + num(rows.values.size()) + " values, expected " +
                                         num(total)));
  if (v >= n) return Err(GraphBuildError::node_outside_rows(v, n));

  // The candidates without v and repeats, in the order of first occurrence.
  std::vector<uint32_t>& kept = scratch.kept;
  kept.clear();
  for (uint32_t c : candidates)
    if (c >= n) return Err(GraphBuildError::node_outside_rows(c, n));
  if (candidates.size() <= kLinearDedupCandidates) {
    for (uint32_t c : candidates)
      if (c != v && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
  } else {
    // A long pool (alpha re-prune gathers R + R^2 ids): first occurrences by
    // sorting (id, position) keys, not by a quadratic search.
    std::vector<uint64_t>& keys = scratch.keys;
    keys.clear();
    for (size_t i = 0; i < candidates.size(); ++i) keys.push_back(uint64_t{candidates[i]} << 32 | i);
    std::sort(keys.begin(), keys.end());
    std::vector<uint8_t>& first = scratch.first;
    first.assign(candidates.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i)
      if (i == 0 || (keys[i] >> 32) != (keys[i - 1] >> 32)) first[keys[i] & 0xFFFFFFFFu] = 1;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (first[i] && candidates[i] != v) kept.push_back(candidates[i]);
  }
  std::vector<double>& values = scratch.values;
  values.resize(kept.size());
  exact_squared_distances_to_rows(rows, v, kept, values);
  std::vector<ScoredCandidate>& list = scratch.distances;
  list.clear();
  for (size_t i = 0; i < kept.size(); ++i) list.push_back({values[i], kept[i]});
  // The ids are distinct, so the order is total and any sort gives it.
  std::sort(list.begin(), list.end(), candidate_ascending_less);

  // Taking the closest entry left and dropping every entry it covers, until
  // `target` are taken, takes exactly the entries that no entry taken before
  // them covers. So the entries are walked in order, a block at a time, each
  // tested against the entries taken before it until one covers it: the same
  // comparisons of the same distances, but none for an entry already dropped
  // or after the last one taken.
  const double alpha2 = static_cast<double>(alpha) * static_cast<double>(alpha);
  std::vector<uint32_t> selected;
  selected.reserve(std::min<size_t>(target, list.size()));
  std::vector<uint8_t>& dropped = scratch.first;
  std::vector<uint32_t>& others = scratch.others;
  std::vector<uint32_t>& positions = scratch.kept;  // the ids are in `list` now
  // Drops the entries of [from, end) still in that p covers (NaN drops).
  const auto drop_covered = [&](uint32_t p, size_t from, size_t end) {
    others.clear();
    positions.clear();
    for (size_t i = from; i < end; ++i) {
      if (dropped[i]) continue;
      others.push_back(list[i].node);
      positions.push_back(static_cast<uint32_t>(i));
    }
    if (others.empty()) return false;
    values.resize(others.size());
    exact_squared_distances_to_rows(rows, p, others, values);
    for (size_t k = 0; k < others.size(); ++k)
      if (!(alpha2 * values[k] > list[positions[k]].score)) dropped[positions[k]] = 1;
    return true;
  };
  dropped.assign(list.size(), 0);
  for (size_t begin = 0; begin < list.size() && selected.size() < target; begin += kPruneBlock) {
    const size_t end = std::min(list.size(), begin + kPruneBlock);
    // The block against the entries taken before it, in the order taken.
    for (size_t k = 0, earlier = selected.size(); k < earlier; ++k)
      if (!drop_covered(selected[k], begin, end)) break;
    // Then each entry of the block left is taken and tested against the rest.
    for (size_t i = begin; i < end && selected.size() < target; ++i) {
      if (dropped[i]) continue;
      selected.push_back(list[i].node);
      if (selected.size() < target) drop_covered(list[i].node, i + 1, end);
    }
  }
  return selected;
}

Result<std::vector<uint32_t>, GraphBuildError> robust_prune_neighbors(const ExactRows& rows, uint32_t v,
                                                                      std::span<const uint32_t> candidates,
                                                                      float alpha, uint32_t target) {
  PruneScratch scratch;
  return robust_prune_neighbors(rows, v, candidates, alpha, target, scratch);
}

Result<void, GraphBuildError> add_reciprocal_edges(const ExactRows& rows, BuildAdjacency& adjacency, uint32_t v,
                                                   std::span<const uint32_t> chosen, uint32_t target,
                                                   uint32_t max_degree, float alpha, PruneScratch& scratch) {
  const uint32_t n = rows.node_count;
  for (uint32_t u : chosen) {
    if (u >= n) return Err(GraphBuildError::node_outside_rows(u, n));
    QE_TRY(std::span<const uint32_t> row, view_adjacency_row(adjacency, u));
    if (std::find(row.begin(), row.end(), v) != row.end()) continue;
    std::vector<uint32_t>& list = scratch.reciprocal;
    list.assign(row.begin(), row.end());
    list.push_back(v);
    if (row.size() < max_degree) {
      QE_TRY_VOID(check_node_degree(adjacency, u, list));
    } else {
      // Pruning uses the scratch's other buffers, so `list` stays intact.
      QE_TRY(std::vector<uint32_t> pruned, robust_prune_neighbors(rows, u, list, alpha, target, scratch));
      QE_TRY_VOID(check_node_degree(adjacency, u, pruned));
    }
  }
  return Ok{};
}

}  // namespace qe
