// Merging small sealed segments on the host's request (qe_merge_sealed):
// groups of up to 16 graph-less Bit4 segments of one vector shape and
// embedding epoch, together at most 8 MiB, are merged one group per pass,
// each pass committed by its own manifest generation, until no group of two
// remains. Runs under the store's locks on the caller's thread; a cancel
// takes effect between steps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "segment/file_system.h"
#include "segment/segment_meta.h"
#include "segment/segment_reader.h"
#include "store/store.h"
#include "sys/interrupt.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "tier/consolidation_error.h"

namespace qe {

inline constexpr uint64_t kMergeCandidateMaxBytes = 8388608;
inline constexpr size_t kMergeGroupMaxMembers = 16;

// The next group, opened, in ascending id order; fewer than two means none.
[[nodiscard]] Result<std::vector<std::shared_ptr<SealedSegment>>, StoreError> select_merge_group(
    StoreFileSystem& fs, std::string_view store_path, std::span<const SegmentMeta> entries);

[[nodiscard]] SegmentId derive_merge_output_id(uint64_t generation, std::span<const std::shared_ptr<SealedSegment>> group);

[[nodiscard]] StoreError convert_merge_error(const ConsolidationError& error);

// The store's generation when merging stopped.
[[nodiscard]] Result<uint64_t, StoreError> merge_sealed_segments(Store& store, const CancelStateRef& cancel);

}  // namespace qe
