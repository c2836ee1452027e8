/*
 * Copies a segment or store error into shared ownership, so the refinement error stays valid after
 * its source is gone.
 */
#include "graph/refinement_error.h"

#include "segment/segment_error.h"
#include "sys/store_error.h"

namespace qe {

RefinementError RefinementError::segment(const SegmentError& error) {
  return Segment{{std::make_shared<const SegmentError>(error)}};
}
RefinementError RefinementError::store(const StoreError& error) {
  return Store{{std::make_shared<const StoreError>(error)}};
}

}  // namespace qe
