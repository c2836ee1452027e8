// Undoing a namespace batch that failed before its commit point, in every
// participant it prepared: "wal.qe" goes back to its length before the
// batch and gets a fresh log writer over it, and the segment files and the
// staged manifest the batch wrote are removed. The batch holds every
// participant's store locks ("WAL writer" among them) while this runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/store.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "sys/store_error.h"

namespace qe {

struct PreparedParticipantRollback {
  Store* store = nullptr;
  uint64_t wal_length = 0;         // bytes of "wal.qe" before the batch (0: missing or empty)
  uint64_t absorbed_sequence = 0;  // of the published snapshot, for the new writer
  std::vector<SegmentId> prepared_ids;
  std::optional<std::string> staged_manifest_name;
};

// Removes the segment files (then the staged manifest) and syncs the store
// directory; files already gone are skipped.
[[nodiscard]] Result<void, StoreError> remove_prepared_participant_files(
    Store& store, const std::vector<SegmentId>& prepared_ids, const std::optional<std::string>& staged_manifest_name);

// In order; the first failure stops it, and then every participant whose
// log writer is still present loses it (the store refuses writes until it
// is reopened).
[[nodiscard]] Result<void, StoreError> roll_back_prepared_participants(
    std::span<const PreparedParticipantRollback> participants);

}  // namespace qe
