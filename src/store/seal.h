// Sealing: the rows of the active segment become one segment file, committed
// in "manifest.qe" with the log position it absorbs; the new snapshot is
// published, the active segment starts empty and the log is shortened.
#pragma once

#include <cstdint>
#include <string_view>

#include "manifest/manifest.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "sys/segment_id.h"
#include "sys/interrupt.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// The id of a sealed segment: big-endian generation, then big-endian
// absorbed sequence, so the hex names sort by generation, then sequence.
[[nodiscard]] SegmentId make_sealed_segment_id(uint64_t generation, uint64_t absorbed_seq);

// Seals the store's active segment and returns the commit generation after
// the seal (unchanged when the active segment has no rows). `cancel` may be
// null; it is honoured up to the moment the manifest is written.
[[nodiscard]] Result<uint64_t, StoreError> seal_active_segment(Store& store, const CancelStateRef& cancel,
                                                               StoreFileSystem& fs);

// The committed manifest, or an empty one (no alias, segments or epochs;
// `schema`) when "manifest.qe" does not exist.
[[nodiscard]] Result<Manifest, StoreError> load_manifest_for_seal(StoreFileSystem& fs, std::string_view store_path,
                                                                  uint64_t durable_seq, uint64_t generation,
                                                                  const Schema& schema);

// Removes the segment's final and temporary files when present, then syncs
// the directory (unless `directory_sync` is None) if anything was removed.
[[nodiscard]] Result<void, StoreError> remove_failed_seal_files(StoreFileSystem& fs, std::string_view store_path,
                                                                const SegmentId& id, SyncMode directory_sync);

}  // namespace qe
