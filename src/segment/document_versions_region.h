// The DocumentVersions region: R entries of 24 bytes, no header; entry r is
// row r's 16-byte DocId followed by its u64 revision.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "segment/doc_id.h"
#include "segment/segment_error.h"
#include "segment/segment_layout.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct DocumentVersion {
  DocId doc_id{};
  uint64_t revision = 0;

  bool operator==(const DocumentVersion&) const = default;
};

[[nodiscard]] Result<Bytes, SegmentError> encode_document_versions_region(std::span<const DocId> doc_ids,
                                                                          std::span<const uint64_t> revisions,
                                                                          uint32_t rows);

// The outcome of the region's one-time check (range, whole-region checksum,
// exact size). An open segment computes it once and answers every later
// read with it.
using DocumentVersionsVerdict = Result<void, SegmentError>;
[[nodiscard]] DocumentVersionsVerdict check_document_versions_region(const SegmentImage& image,
                                                                     const RegionEntry& entry);

// Supplies the verdict for the segment's DocumentVersions entry: typically a
// once-initialised cell filled by check_document_versions_region.
using DocumentVersionsVerdictSource = std::function<DocumentVersionsVerdict(const RegionEntry&)>;

// None when the segment has no DocumentVersions region; otherwise the
// region's bytes once its verdict is good (the range is checked again on
// every call).
[[nodiscard]] Result<std::optional<ByteView>, SegmentError> read_document_versions_region(
    const SegmentImage& image, const DocumentVersionsVerdictSource& verdict);
// The same with the check run on this call (no cached verdict).
[[nodiscard]] Result<std::optional<ByteView>, SegmentError> read_document_versions_region(const SegmentImage& image);

// Row `row` of region bytes returned above (none when the region is absent).
[[nodiscard]] Result<std::optional<DocumentVersion>, SegmentError> document_version_at(
    std::optional<ByteView> region, uint64_t row);

[[nodiscard]] Result<std::optional<DocumentVersion>, SegmentError> read_document_version_row(
    const SegmentImage& image, const DocumentVersionsVerdictSource& verdict, uint64_t row);

}  // namespace qe
