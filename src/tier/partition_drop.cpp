#include "tier/partition_drop.h"

#include <limits>
#include <mutex>

#include "manifest/manifest_file.h"
#include "store/reopen_required.h"
#include "store/store_snapshot.h"
#include "store/writer_lock_sequence.h"
#include "tier/maintenance_publication.h"
#include "wal/wal_writer.h"

namespace qe {

Result<PartitionClassification, StoreError> partition_segments_by_time_range(std::span<const SegmentMeta> entries,
                                                                             int64_t start, int64_t end) {
  PartitionClassification out;
  for (const SegmentMeta& entry : entries) {
    const TimeBounds& range = entry.clustering_key_range;
    bool drop = false;
    if (range.kind == TimeBounds::Kind::Empty) {
      drop = true;
    } else if (range.kind == TimeBounds::Kind::Bounded) {
      if (range.min_ts >= start && range.max_ts < end) {
        drop = true;
      } else if (range.max_ts >= start && range.min_ts < end) {
        out.straddling.push_back(entry.id);
      }
    }
    if (!drop) {
      out.kept.push_back(entry);
      continue;
    }
    if (entry.file_size > std::numeric_limits<uint64_t>::max() - out.dropped_bytes)
      return Err(StoreError::unit(StoreError::Variant::PartitionBytesOverflow));
    out.dropped_bytes += entry.file_size;
    out.dropped.push_back(entry);
  }
  return out;
}

Result<PartitionDrop, StoreError> apply_partition_retention(Store& store, int64_t start, int64_t end) {
  // 1. The purge mutex, then the store locks, held to the end.
  WriterLockSequence locks(store);
  QE_TRY_VOID(locks.lock_purge("partition retention"));
  QE_TRY_VOID(locks.lock_state_and_writer());
  QE_TRY_VOID(locks.lock_wal());
  QE_TRY_VOID(check_store_not_reopen_required(store));
  const uint64_t durable = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  QE_TRY_VOID(locks.lock_active());

  PartitionDrop result;
  result.generation = store.active_generation;
  // 2, 3. An empty range or no manifest: nothing to do.
  if (start >= end) return result;
  StoreFileSystem& fs = *store.file_system;
  const std::string manifest_path = join_store_path(store.path, kManifestFileName);
  if (auto length = fs.file_len(manifest_path); !length.ok()) {
    if (length.error().kind() == IoErrorKind::NotFound) return result;
    return Err(StoreError::io(manifest_path, length.error()));
  }
  auto read = read_manifest_file(fs, manifest_path, durable);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  Manifest manifest = std::move(read).value();

  // 4, 5. The classification; nothing dropped touches no file.
  QE_TRY(PartitionClassification classes, partition_segments_by_time_range(manifest.segments, start, end));
  result.straddling = classes.straddling;
  const uint64_t current = std::max(store.active_generation, manifest.generation);
  if (classes.dropped.empty()) {
    result.generation = current;
    return result;
  }

  // 6a, b. The commit.
  if (current == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  const uint64_t generation = current + 1;
  manifest.segments = classes.kept;
  manifest.generation = generation;
  manifest.epochs = collect_manifest_epoch_entries(store, manifest.epochs);
  // The kept segments are mapped before the commit: a failure to map them
  // (a memory budget, a damaged file) leaves the store as it was.
  QE_TRY(std::shared_ptr<StoreSnapshot> next, build_manifest_snapshot(store.path, store.accountant, fs, manifest));
  auto written = write_manifest_file(fs, store.path, manifest, store.file_sync, store.directory_sync);
  if (!written.ok()) {
    if (manifest_replaced_before_failure(written.error(), store.path)) {
      store.active_generation = generation;
      mark_store_reopen_required(store);
    }
    return Err(StoreError::manifest(written.error()));
  }

  // 6c. The new snapshot.
  QE_TRY_VOID(install_mapped_generation(store, generation, std::move(next)));

  // 6d, e. The dropped files, unless a frozen view may read them; failures
  // leave orphans for the next writable open.
  result.reclaimed_bytes = classes.dropped_bytes;
  for (const SegmentMeta& dropped : classes.dropped) {
    result.dropped.push_back(dropped.id);
    bool removed = false;
    if (store.open_view_counter->load(std::memory_order_acquire) == 0)
      removed = fs.remove_file(join_store_path(store.path, format_segment_file_name(dropped.id))).ok();
    if (!removed) {
      result.left_on_disk.push_back(dropped.id);
      result.reclaimed_bytes -= std::min(result.reclaimed_bytes, dropped.file_size);
    }
  }
  (void)sync_directory_with_mode(fs, store.path, store.directory_sync);
  result.generation = generation;
  result.changed = true;
  return result;
}

Result<PartitionDrop, StoreError> drop_partition_segments(Store& store, int64_t start, int64_t end) {
  QE_TRY(PartitionDrop drop, apply_partition_retention(store, start, end));
  // Every successful call records its bound; a poisoned record fails the
  // call although the drop is committed.
  QE_TRY_VOID(record_retention_bound(store, end));
  return drop;
}

Result<PartitionDrop, StoreError> apply_retention_window(Store& store, int64_t window, int64_t now) {
  int64_t end = 0;
  if (__builtin_sub_overflow(now, window, &end)) end = window > 0 ? std::numeric_limits<int64_t>::min()
                                                                   : std::numeric_limits<int64_t>::max();
  return drop_partition_segments(store, std::numeric_limits<int64_t>::min(), end);
}

}  // namespace qe
