#include "store/view_norm_enclosure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scan/norm_enclosure.h"
#include "store/active_segment.h"
#include "store/store_snapshot.h"

namespace qe {

namespace {

// The largest Bit4 row bound of the active segment, read chunk by chunk;
// +inf when a row has no factor record or admits no finite bound.
double active_segment_norm_upper_bound(const ActiveSegment& active) {
  const uint64_t rows = active.row_count();
  const auto& factors = active.factors;
  if (factors.rows() < rows) return std::numeric_limits<double>::infinity();
  double upper = 0.0;
  uint64_t seen = 0;
  for (uint64_t k = 0; k < factors.chunk_count() && seen < rows; ++k) {
    const std::span<const Bit4Factors> chunk = factors.chunk(k);
    const uint64_t take = std::min<uint64_t>(chunk.size(), rows - seen);
    const double high = active_rows_norm_upper_bound(take, chunk.first(take));
    if (!std::isfinite(high)) return high;
    upper = std::max(upper, high);
    seen += take;
  }
  return upper;
}

}  // namespace

Result<double, StoreError> compute_view_norm_enclosure(const ReadView& view, std::span<const float> query) {
  return compute_pinned_norm_enclosure(view.snapshot.get(), view.active.get(), query);
}

Result<double, StoreError> compute_pinned_norm_enclosure(const StoreSnapshot* snapshot, const ActiveSegment* active,
                                                         std::span<const float> query) {
  std::span<const std::shared_ptr<SealedSegment>> sealed;
  if (snapshot != nullptr && snapshot->segments) sealed = snapshot->segments->segments;
  // The active segment's rows first, then each sealed segment: the ceiling is
  // the largest of their bounds, and the first failure is the active one's.
  double ceiling = 0.0;
  if (active != nullptr && active->row_count() > 0) {
    QE_TRY(ceiling, extend_norm_enclosure(query, 0.0, active_segment_norm_upper_bound(*active)));
  }
  QE_TRY(double sealed_ceiling, compute_norm_enclosure(sealed, 0, {}, query));
  return std::max(ceiling, sealed_ceiling);
}

}  // namespace qe
