/*
 * Gathers the requested rows of one sealed segment and turns a failure into a message that names
 * the segment; on success the gathered result itself is not passed on.
 */
#include "scan/rescore_source.h"

#include "segment/query_checksums.h"
#include "segment/segment_reader.h"

namespace qe {

Result<void, std::string> SealedSegmentRescoreSource::read_rescore_vectors_for_rows(
    std::span<const uint32_t> rows) {
  auto gathered = gather_rescore_rows(segment_, rows);
  if (!gathered.ok())
    return Err("exact scores unavailable for segment " + segment_.header().id.hex() + ": " +
               gathered.error().message());
  return Ok{};
}

}  // namespace qe
