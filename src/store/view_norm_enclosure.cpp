#include "store/view_norm_enclosure.h"

#include <vector>

#include "scan/norm_enclosure.h"
#include "store/active_segment.h"
#include "store/store_snapshot.h"

namespace qe {

Result<double, StoreError> compute_view_norm_enclosure(const ReadView& view, std::span<const float> query) {
  std::span<const std::shared_ptr<SealedSegment>> sealed;
  if (view.snapshot && view.snapshot->segments) sealed = view.snapshot->segments->segments;
  uint64_t active_rows = 0;
  // The active factors live in chunks; the enclosure reads them as one run.
  std::vector<Bit4Factors> active_factors;
  if (view.active) {
    active_rows = view.active->row_count();
    active_factors.assign(view.active->factors.begin(), view.active->factors.end());
  }
  return compute_norm_enclosure(sealed, active_rows, active_factors, query);
}

}  // namespace qe
