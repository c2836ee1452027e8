/*
 * Removes every segment of one embedding epoch from a store, first from the manifest and then from
 * the directory. The manifest's segments are split into kept and removed ones, and the kept set is
 * mapped, committed and installed as a new generation before any file is deleted. Errors after the
 * commit therefore report a drop that has already been recorded.
 */
#include "epoch/epoch_drop.h"

#include <limits>
#include <utility>

#include "epoch/epoch_transition.h"
#include "manifest/manifest_file.h"
#include "store/manifest_commit.h"
#include "store/store_snapshot.h"
#include "tier/maintenance_publication.h"

namespace qe {
namespace {

EpochSwitchError store_failure(StoreError error) { return EpochSwitchError::from_store(std::move(error)); }

}  // namespace

Result<EpochDropOutcome, EpochSwitchError> drop_embedding_epoch(Store& store, uint64_t embedding) {
  QE_TRY(std::unique_ptr<EpochTransition> transition, begin_epoch_transition(store, "drop epoch"));
  Manifest& manifest = transition->manifest;
  if (store.open_view_counter->load(std::memory_order_acquire) != 0)
    return Err(store_failure(StoreError::unit(StoreError::Variant::SnapshotViewsOpen)));
  if (manifest.published_alias && manifest.published_alias->embedding == embedding)
    return Err(EpochSwitchError::published(embedding));

  EpochDropOutcome outcome;
  std::vector<SegmentMeta> kept;
  for (SegmentMeta& segment : manifest.segments) {
    // Segments without an epoch id compare unequal to every embedding and are kept.
    if (segment.epoch_id != std::optional<uint64_t>(embedding)) {
      kept.push_back(std::move(segment));
      continue;
    }
    // Subtracting from the maximum keeps the test itself from wrapping: with removed_bytes 10
    // below the maximum, a 10-byte file still fits and an 11-byte one is refused.
    if (segment.file_size > std::numeric_limits<uint64_t>::max() - outcome.removed_bytes)
      return Err(EpochSwitchError::dropped_bytes_overflow());
    outcome.removed_bytes += segment.file_size;
    outcome.removed.push_back(segment.id);
  }
  // Tests the list and not the byte total, so an epoch whose files are all of size zero still
  // counts as present.
  if (outcome.removed.empty()) return Err(EpochSwitchError::no_retained_segments(embedding));

  auto generation = next_epoch_generation(store, manifest);
  if (!generation.ok()) return Err(store_failure(generation.error()));
  manifest.segments = std::move(kept);
  manifest.generation = generation.value();
  // The kept segments are mapped before the commit, so that failing to map
  // them leaves the store as it was.
  auto next = build_manifest_snapshot(store.path, store.accountant, *store.file_system, manifest);
  if (!next.ok()) return Err(store_failure(next.error()));
  auto committed = commit_store_manifest(store, manifest);
  if (!committed.ok()) return Err(store_failure(committed.error()));
  // The old snapshot keeps its files mapped until its last reader goes.
  auto installed = install_mapped_generation(store, manifest.generation, std::move(next).value());
  if (!installed.ok()) return Err(store_failure(installed.error()));
  outcome.generation = manifest.generation;

  // Files go only after the manifest that omits them is committed; deleting them earlier could
  // leave a committed manifest naming files that are gone. The first failure ends the loop and
  // leaves the later files in place.
  for (const SegmentId& id : outcome.removed) {
    const std::string path = join_store_path(store.path, format_segment_file_name(id));
    auto removed = store.file_system->remove_file(path);
    if (!removed.ok()) return Err(store_failure(StoreError::io(path, removed.error())));
  }
  // One sync after the loop covers all the removals, and a store with SyncMode::None skips it.
  if (store.directory_sync != SyncMode::None) {
    auto synced = sync_directory_with_mode(*store.file_system, store.path, store.directory_sync);
    if (!synced.ok()) return Err(store_failure(StoreError::io(store.path, synced.error())));
  }
  return outcome;
}

}  // namespace qe
