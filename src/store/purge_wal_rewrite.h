// The log after a physical purge: the compacted active segment is written
// out again as log records, "wal.qe" is replaced by them, and the records the
// old log held beyond the manifest are checked first to be represented by
// what is kept, so that no acknowledged write is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "store/active_segment.h"
#include "store/purge_error.h"
#include "store/store_snapshot.h"
#include "sys/result.h"
#include "wal/wal_payload.h"
#include "wal/wal_recovery.h"
#include "wal/wal_writer.h"

namespace qe {

class Store;

struct ReencodedActiveRows {
  // One full-document record (kind 7) per row in row order, then one delete
  // record (kind 2) of every deleted row's id when there is any.
  std::vector<WalPayloadRecord> records;
  std::vector<uint8_t> deleted;  // 1 per deleted row
};

[[nodiscard]] Result<ReencodedActiveRows, PurgeError> reencode_active_rows_as_wal(const ActiveSegment& active);

// The first mutation after the manifest that the rewritten log would lose,
// if any. A document write is kept when its id is purged or the active
// segment holds the id at that revision or a later one. A delete is kept id
// by id when the id is purged, when the active segment holds the id at all
// (its row, deleted or revived, is re-logged), or when no sealed segment of
// `snapshot` holds a live row of it (the delete has nothing left to do there).
// A delete whose sealed effect is not yet published, and any attribute
// update, is not kept.
[[nodiscard]] Result<std::optional<uint64_t>, PurgeError> find_dropped_wal_mutation(
    std::span<const SequencedWalMutation> mutations, std::span<const DocId> purged_ids,
    const ActiveSegment& active, const StoreSnapshot& snapshot);

// Replaces "wal.qe" by `rows` numbered from the writer's durable sequence
// D + 1 after checking the log beyond `absorbed`, then stamps the rows of
// `compacted` with their new sequences (deleted rows with the trailing
// delete's). Returns D. The caller holds "WAL writer" and "active segment".
[[nodiscard]] Result<uint64_t, PurgeError> rewrite_wal_after_purge(Store& store, StoreFileSystem& fs,
                                                                   WalWriter& writer, uint64_t absorbed,
                                                                   std::span<const DocId> purged_ids,
                                                                   ActiveSegment& compacted,
                                                                   const ReencodedActiveRows& rows,
                                                                   SyncMode file_sync, SyncMode directory_sync);

}  // namespace qe
