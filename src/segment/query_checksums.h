// Query-time checksum verification. Queries read regions through range
// checks only; the environment variable QE_VERIFY_QUERY_CHECKSUMS switches
// on hashing: each stored-text, stored-metadata, code and factor region is
// then hashed once per open segment, and rescore reads verify just the
// 64 KiB chunks they touch against the ChecksumTable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "segment/segment_reader.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"

namespace qe {

// Decided the first time it is needed and kept for the process: unset or
// exactly "0" is off, any other value (the empty one included) is on.
[[nodiscard]] bool query_checksums_enabled();
// Decides the mode from an environment value (nullptr for unset).
[[nodiscard]] bool query_checksum_mode_from_value(const char* value);
// Fixes the process's mode before anything decided it; for tests that need
// verification on without a fresh process.
void override_query_checksum_mode_for_tests(bool enabled);

// Hashes the region of `kind` once per segment while the mode is on; a
// failure is not remembered, so the next query hashes again.
[[nodiscard]] Result<void, SegmentError> verify_region_once_for_query(const SealedSegment& segment, RegionKind kind,
                                                                      OnceFlag& verified);

// None when the segment has no such region. With verification on (and the
// region not yet verified) the region is checked in full; otherwise only its
// header, and invalid rows are reported by the row readers.
[[nodiscard]] Result<std::optional<StoredTextView>, SegmentError> open_stored_text_for_query(SealedSegment& segment);
[[nodiscard]] Result<std::optional<StoredMetadataView>, SegmentError> open_stored_metadata_for_query(
    SealedSegment& segment);

// Checks [offset, offset + length) of the VectorRescore region and, with
// verification on, verifies each 64 KiB chunk it touches once per segment.
[[nodiscard]] Result<void, SegmentError> verify_rescore_chunks(SealedSegment& segment, uint64_t offset,
                                                               uint64_t length);
// The rescore rows (R x dims floats) for a query.
[[nodiscard]] Result<std::span<const float>, SegmentError> view_f32_rescore_for_query(SealedSegment& segment);
// The rescore rows for a scan that reads every row: with verification on,
// every chunk of the region is verified first (once per segment), so a
// damaged row fails the scan instead of being scored.
[[nodiscard]] Result<std::span<const float>, SegmentError> view_all_f32_rescore_for_query(SealedSegment& segment);
// Checks each row and verifies the rescore chunks it touches, in order.
[[nodiscard]] Result<void, SegmentError> gather_rescore_rows(SealedSegment& segment, std::span<const uint32_t> rows);

}  // namespace qe
