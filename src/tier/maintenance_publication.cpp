/*
 * Publishes the result of maintenance work by editing the manifest's segment list, committing it
 * under a new generation and then installing the matching snapshot. Both publish functions pass an
 * edit callback to one shared commit routine, which takes the store's locks, reads the manifest
 * afresh from disk and writes it back. An edit that finds its segments gone refuses, and nothing
 * is written. Replaced segment files and checkpoints are removed only after the commit, so that
 * the manifest in force does not name a file already deleted.
 */
#include "tier/maintenance_publication.h"

#include <functional>
#include <limits>
#include <utility>

#include "graph/graph_build_request.h"
#include "manifest/manifest_file.h"
#include "segment/segment_writer.h"
#include "store/reopen_required.h"
#include "store/snapshot_install.h"
#include "store/store.h"
#include "store/writer_lock_sequence.h"
#include "tier/consolidation_checkpoint.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// Edits the segment list of the manifest just read; false when a replaced
// segment is no longer listed.
using SegmentListEdit = std::function<bool(std::vector<SegmentMeta>& segments)>;

// Steps 1 to 10 of both publications: the locks, the manifest read and
// edit, the commit and the installation of the next snapshot. None when the
// edit refused.
Result<std::optional<uint64_t>, StoreError> commit_segment_list_edit(Store& store, const SegmentListEdit& edit) {
  WriterLockSequence locks(store);
  QE_TRY_VOID(locks.lock_state_and_writer());
  QE_TRY_VOID(locks.lock_wal());
  // Memory behind the disk: the manifest would be right, but the store must
  // first be rebuilt from it.
  QE_TRY_VOID(check_store_not_reopen_required(store));
  StoreFileSystem& fs = *store.file_system;
  const uint64_t durable = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  auto read = read_manifest_file(fs, join_store_path(store.path, kManifestFileName), durable);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  Manifest manifest = std::move(read).value();
  // A refusal comes before the generation is raised or anything is written, so the manifest copy
  // is simply dropped.
  if (!edit(manifest.segments)) return std::optional<uint64_t>();

  QE_TRY_VOID(locks.lock_active());
  // The larger of disk and memory, so that a number either one has used is not given out again: a
  // manifest at 7 with memory at 9 commits 10.
  const uint64_t base = std::max(manifest.generation, store.active_generation);
  if (base == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  const uint64_t generation = base + 1;
  manifest.generation = generation;
  manifest.epochs = collect_manifest_epoch_entries(store, manifest.epochs);
  auto written = write_manifest_file(fs, store.path, manifest, store.file_sync, store.directory_sync);
  if (!written.ok()) {
    // Only the directory sync failed: the new manifest is in force.
    if (manifest_replaced_before_failure(written.error(), store.path)) {
      // Memory takes over the number now on disk so that it is not reused, and the mark makes
      // check_store_not_reopen_required stop later publications. The call still reports the write
      // error.
      store.active_generation = generation;
      mark_store_reopen_required(store);
    }
    return Err(StoreError::manifest(written.error()));
  }
  QE_TRY_VOID(install_committed_generation(store, generation));
  return std::optional<uint64_t>(generation);
}

// A store without a counter counts as having no open views.
bool frozen_views_open(const Store& store) {
  return store.open_view_counter && store.open_view_counter->load(std::memory_order_acquire) != 0;
}

StoreError segment_io(const std::string& path, const IoError& error) {
  return StoreError::segment(build_segment_io_error(path, error));
}

// Removes a file that may already be gone; other failures are Io.
Result<void, StoreError> remove_if_present(StoreFileSystem& fs, const std::string& path) {
  auto removed = fs.remove_file(path);
  if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
    return Err(StoreError::io(path, removed.error()));
  return Ok{};
}

}  // namespace

Result<void, StoreError> install_committed_generation(Store& store, uint64_t generation) {
  // The generation first: a later publication must never reuse it, even when
  // the snapshot below cannot be installed.
  store.active_generation = generation;
  return install_committed_snapshot(store, *store.file_system, 2);
}

Result<void, StoreError> install_mapped_generation(Store& store, uint64_t generation,
                                                   std::shared_ptr<StoreSnapshot> snapshot) {
  // The caller supplies the finished snapshot here; the generation still goes first, for the same
  // reason as in install_committed_generation.
  store.active_generation = generation;
  return install_prepared_snapshot(store, std::move(snapshot));
}

Result<bool, StoreError> publish_maintenance_result(Store& store, const SegmentId& replaced,
                                                    const SegmentMeta& replacement) {
  auto committed = commit_segment_list_edit(store, [&](std::vector<SegmentMeta>& segments) {
    for (SegmentMeta& entry : segments) {
      if (entry.id != replaced) continue;
      SegmentMeta next = replacement;
      // Epoch and key range stay with the list entry; whatever the replacement carries in them is
      // overwritten.
      next.epoch_id = entry.epoch_id;
      next.clustering_key_range = entry.clustering_key_range;
      entry = std::move(next);
      return true;
    }
    // The segment has left the list meanwhile. The caller gets false and is left with the new
    // file, which build_missing_graphs then deletes.
    return false;
  });
  if (!committed.ok()) return Err(std::move(committed).error());
  if (!committed.value()) return false;
  // The replaced file, unless a frozen view may still read it.
  if (!frozen_views_open(store)) {
    const std::string path = join_store_path(store.path, format_segment_file_name(replaced));
    auto removed = store.file_system->remove_file(path);
    if (!removed.ok()) return Err(segment_io(path, removed.error()));
  }
  return true;
}

Result<std::optional<uint64_t>, MaintenancePublicationError> publish_consolidation_result(
    Store& store, std::span<const SegmentId> inputs, const SegmentMeta& merged, const TimeBounds& merged_bounds,
    std::optional<uint64_t> epoch_tag, const SegmentId& staged_id) {
  using PE = MaintenancePublicationError;
  auto committed = commit_segment_list_edit(store, [&](std::vector<SegmentMeta>& segments) {
    auto is_input = [&](const SegmentId& id) {
      for (const SegmentId& input : inputs)
        if (input == id) return true;
      return false;
    };
    size_t listed = 0;
    for (const SegmentMeta& entry : segments) listed += is_input(entry.id) ? 1 : 0;
    // Every input must still be listed, or the merged segment could bring back rows of one that
    // was replaced or dropped. An id given twice in inputs is refused too: it matches one entry
    // but counts as two.
    if (listed != inputs.size()) return false;
    SegmentMeta entry = merged;
    entry.epoch_id = epoch_tag;
    entry.clustering_key_range = merged_bounds;
    std::vector<SegmentMeta> edited;
    edited.reserve(segments.size() - inputs.size() + 1);
    bool placed = false;
    for (SegmentMeta& existing : segments) {
      if (!is_input(existing.id)) {
        edited.push_back(std::move(existing));
      } else if (!placed) {
        // The merged entry takes the place of the first input in list order and the other inputs
        // vanish: a, b, c, d with inputs b and d becomes a, merged, c.
        edited.push_back(entry);
        placed = true;
      }
    }
    segments = std::move(edited);
    return true;
  });
  if (!committed.ok()) return Err(PE::store(committed.error()));
  if (!committed.value()) return std::optional<uint64_t>();

  StoreFileSystem& fs = *store.file_system;
  for (const SegmentId& input : inputs) {
    // Asked again before each file, since a view may open during the loop; the inputs not yet
    // removed then stay on disk.
    if (frozen_views_open(store)) break;
    const std::string path = join_store_path(store.path, format_segment_file_name(input));
    auto removed = fs.remove_file(path);
    if (!removed.ok()) return Err(PE::store(segment_io(path, removed.error())));
  }
  auto staged = remove_if_present(fs, join_store_path(store.path, format_segment_file_name(staged_id)));
  if (!staged.ok()) return Err(PE::store(staged.error()));
  auto build_checkpoint = remove_if_present(fs, join_store_path(store.path, graph_checkpoint_file_name(staged_id.hex())));
  if (!build_checkpoint.ok()) return Err(PE::store(build_checkpoint.error()));
  // Last, because this checkpoint names the staged file and lets a later call skip the merge; a
  // failure in an earlier step returns with it still in place.
  auto checkpoint = remove_consolidation_checkpoint(fs, store.path);
  if (!checkpoint.ok()) return Err(PE::checkpoint(checkpoint.error()));
  return committed.value();
}

}  // namespace qe
