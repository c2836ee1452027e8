// Rebuilding the active segment from "wal.qe" at open.
//
// This is the open's first form of replay: it reads and checks the log (a
// scan that does not end clean fails every open that has not repaired it)
// and hands the scanned log to the log writer. Applying the records after
// the manifest's absorbed sequence joins with the document write path; until
// then a log that still holds such a record is refused by name instead of
// being opened without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fts/tokenizer_config.h"
#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/active_segment.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/wal_read.h"

namespace qe {

// A document a replayed record wrote (with its revision) or deleted
// (without), which sealed segments may still hold alive.
struct PendingSealedDelete {
  DocId doc_id{};
  std::optional<uint64_t> revision;
};

struct LogReplayOutcome {
  // Absent when "wal.qe" is missing or empty (a new log is created then).
  std::optional<LoadedWal> log;
  std::shared_ptr<ActiveSegment> active;
  uint64_t generation = 0;
  std::vector<PendingSealedDelete> pending_sealed_deletes;
};

[[nodiscard]] Result<LogReplayOutcome, StoreError> replay_wal_into_active_segment(
    StoreFileSystem& fs, std::string_view wal_path, uint64_t start_generation, uint64_t absorbed_seq,
    const std::shared_ptr<MemoryAccountant>& accountant, const Schema& schema, const Tokenizer& tokenizer);

// A scan end other than clean (or missing) as the StoreError WalRecovery.
[[nodiscard]] StoreError wal_scan_stop_error(const LoadedWal& wal);

}  // namespace qe
