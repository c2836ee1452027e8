// Store snapshot export: a consistent, self-contained copy of an open store
// in a new directory. The copy holds the committed "manifest.qe", a byte copy
// of every sealed segment it lists (those of the published snapshot and
// those of the store's other epochs) and a fresh "wal.qe"
// with exactly the records the manifest has not absorbed, so opening it
// replays the active rows too. It is assembled in a temporary directory
// beside the target and moved into place with one rename: the target either
// does not exist or is complete.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "segment/file_system.h"
#include "segment/segment_reader.h"
#include "store/store_snapshot.h"
#include "sys/bytes.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"

namespace qe {

class Store;

struct ResolvedSnapshotTarget {
  std::string canonical_parent;
  std::string final_name;  // the target's last component
  std::string final_path;  // canonical parent joined with the last component
  bool exists = false;     // as an empty directory
};

// Checks where the copy may go. Refusals are SnapshotTarget with the target
// as given: no final name (also ".", ".." and paths ending in them), parent
// missing, inside the store, exists and is not a directory, not empty.
[[nodiscard]] Result<ResolvedSnapshotTarget, StoreError> resolve_snapshot_target(StoreFileSystem& fs,
                                                                                 std::string_view store_path,
                                                                                 std::string_view target);

// What the export copies, taken under the store's locks. While it lives it
// is a pinned reader of the snapshot (close waits for it, or cancels it).
struct SnapshotExportCapture {
  std::vector<RetainedWalRecord> records;  // after the absorbed sequence, in order
  std::optional<Bytes> manifest_bytes;     // none: the store never wrote a manifest
  StoreSnapshotRef snapshot;
  // Segments the manifest lists for epochs other than the published one:
  // the snapshot does not map them, so the capture maps them itself.
  std::vector<std::pair<SegmentMeta, SegmentMapping>> other_epoch_segments;
  std::shared_ptr<SnapshotReaderGate> readers_gate;
  uint64_t generation = 0;  // the active-segment generation
  uint64_t log_base = 1;    // absorbed sequence + 1, saturating

  SnapshotExportCapture() = default;
  SnapshotExportCapture(SnapshotExportCapture&&) noexcept = default;
  SnapshotExportCapture& operator=(SnapshotExportCapture&&) noexcept = default;
  ~SnapshotExportCapture();
  // Drops the snapshot reference and wakes the snapshot's readers gate.
  void release();
};

// Under "state", "WAL writer", "active segment" and the read side of
// "published snapshot". Refuses a pending purge, a store without a log
// writer (ReadOnly), an inconsistent pin (SnapshotPin), and a log tail with
// namespace-bound records, which only their namespace can replay (the store
// must be sealed first).
[[nodiscard]] Result<SnapshotExportCapture, StoreError> capture_store_snapshot(Store& store);

// The committed manifest's bytes when they describe `snapshot` exactly
// (generation, absorbed sequence, segment ids); none for a store that never
// wrote one (then the snapshot must be empty). Entries of epochs other than
// the snapshot's alias are not mapped by the snapshot: they are handed back
// in `other_epochs` (when given) instead of counting as a difference.
[[nodiscard]] Result<std::optional<Bytes>, StoreError> check_committed_manifest_matches_snapshot(
    const Store& store, const StoreSnapshot& snapshot, std::vector<SegmentMeta>* other_epochs = nullptr);

// Writes the segment files, "wal.qe" and "manifest.qe" into `directory`,
// each fully synced, then syncs the directory. Stops with ReadCancelled when
// a close cancels the snapshot's readers.
[[nodiscard]] Result<void, StoreError> write_snapshot_directory(StoreFileSystem& fs, std::string_view directory,
                                                                const SnapshotExportCapture& capture);
[[nodiscard]] Result<void, StoreError> write_snapshot_log(StoreFileSystem& fs, std::string_view path,
                                                          const SnapshotExportCapture& capture);

// Replaces an empty target directory, renames the temporary one into place
// and syncs the parent.
[[nodiscard]] Result<void, StoreError> publish_snapshot_directory(const ResolvedSnapshotTarget& target,
                                                                  StoreFileSystem& fs,
                                                                  std::string_view temporary_directory);

// Removes the temporary directory and its entries, ignoring every failure.
void remove_snapshot_directory(StoreFileSystem& fs, std::string_view temporary_directory);

// The whole export; returns the captured active generation.
[[nodiscard]] Result<uint64_t, StoreError> export_store_snapshot(Store& store, std::string_view target);

}  // namespace qe
