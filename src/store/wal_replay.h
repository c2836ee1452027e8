// Rebuilding the active segment from "wal.qe" at open.
//
// The records after the manifest's absorbed sequence are applied, in log
// order, to a fresh segment: upserts append or replace rows (a revision must
// rise), deletes mark rows deleted. Incomplete batches and transaction groups
// that namespace recovery did not commit are dropped. Replay writes no file;
// it returns the segment, its generation (one step per applied operation),
// the documents sealed segments may still hold alive, and the scanned log for
// the log writer. An open passes its store directory so that the namespace
// transactions the store adopted are applied.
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
#include "store/ingest_error.h"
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
    const std::shared_ptr<MemoryAccountant>& accountant, const Schema& schema, const Tokenizer& tokenizer,
    std::optional<std::string_view> adopting_store_directory = std::nullopt);

// An IngestError met while converting or applying the record at `seq`
// (operation `op`) as the store error that names the record.
[[nodiscard]] StoreError map_replay_append_error_to_store_error(const IngestError& error, uint64_t seq,
                                                                uint16_t op);

// A scan end other than clean (or missing) as the StoreError WalRecovery.
[[nodiscard]] StoreError wal_scan_stop_error(const LoadedWal& wal);

}  // namespace qe
