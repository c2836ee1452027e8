#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "segment/segment_reader.h"

namespace qe {

// The document-version regions of a lexical view's sealed sources, each read
// once for a batch of hits or candidates: every row of a source reads the
// same region, and each read checks the region again.
class SourceVersionRegions {
 public:
  explicit SourceVersionRegions(size_t sources) : regions_(sources) {}

  // The region of `segment`, the sealed source at `ordinal` (below the
  // count given); a failed read is returned and not kept.
  Result<std::optional<ByteView>, SegmentError> read(size_t ordinal, const SealedSegment& segment) {
    std::optional<std::optional<ByteView>>& region = regions_[ordinal];
    if (!region) {
      QE_TRY(const std::optional<ByteView> read, read_document_versions_region(segment));
      region = read;
    }
    return *region;
  }

 private:
  std::vector<std::optional<std::optional<ByteView>>> regions_;  // none: not read yet
};

}  // namespace qe
