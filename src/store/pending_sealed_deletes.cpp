/*
 * Retires sealed rows that the replayed log has made obsolete. It first matches the pending ids
 * against the published snapshot and keeps the rows still alive, then takes the write locks and
 * rewrites the affected segments. The closing order matters: the manifest is written first, then
 * the new snapshot is published, and the replaced files go last, so the manifest on disk no longer
 * depends on them when they are removed.
 */
#include "store/pending_sealed_deletes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "segment/segment_reader.h"
#include "store/sealed_mutation.h"
#include "store/store.h"
#include "store/write_document.h"
#include "store/writer_lock_sequence.h"

namespace qe {
namespace {

bool doc_id_less(const DocId& a, const DocId& b) { return doc_id_number(a) < doc_id_number(b); }

}  // namespace

Result<void, StoreError> apply_pending_sealed_deletes(Store& store, const std::vector<PendingSealedDelete>& pending) {
  // 1. Nothing pending.
  if (pending.empty()) return Ok{};

  // 2. The published snapshot.
  QE_TRY(StoreSnapshotRef snapshot, store.published_snapshot());
  if (!snapshot->segments || snapshot->segments->segments.empty()) return Ok{};
  const auto& segments = snapshot->segments->segments;

  // 3. Every sealed row of the pending ids.
  std::vector<DocId> ids;
  ids.reserve(pending.size());
  for (const PendingSealedDelete& entry : pending) ids.push_back(entry.doc_id);
  QE_TRY(std::vector<SealedRowMatch> matches, find_sealed_rows_for_ids(*snapshot->segments, ids));

  // 4. Keep the alive rows that a pending entry makes obsolete.
  std::map<uint64_t, DecodedAlive> alive_of;
  std::vector<SealedRowMatch> kept;
  for (const SealedRowMatch& match : matches) {
    const auto obsoletes = std::find_if(pending.begin(), pending.end(), [&](const PendingSealedDelete& entry) {
      // An entry without a revision retires every version of its document. With one, only strictly
      // older rows go: revision 5 retires a row at 4 but leaves a row at 5.
      return entry.doc_id == match.version.doc_id &&
             (!entry.revision || *entry.revision > match.version.revision);
    });
    if (obsoletes == pending.end()) continue;
    // The index must be checked before it is used on `segments` below.
    if (match.segment >= segments.size()) return Err(StoreError::active_row_overflow());
    auto cached = alive_of.find(match.segment);
    if (cached == alive_of.end()) {
      auto decoded = read_alive_region(*segments[match.segment]);
      if (!decoded.ok()) return Err(StoreError::segment(decoded.error()));
      cached = alive_of.emplace(match.segment, std::move(decoded).value()).first;
    }
    // Rows that are already dead need no repair and would otherwise force a needless rewrite.
    if (cached->second.alive.contains(match.row)) kept.push_back(match);
  }

  // 5. Nothing alive to retire.
  if (kept.empty()) return Ok{};

  // 6. The write locks, in the store's order.
  WriterLockSequence locks(store, StoreError::Variant::SealedTombstoneRecoveryRequired);
  QE_TRY_VOID(locks.lock_state_and_writer());
  QE_TRY_VOID(locks.lock_wal());
  QE_TRY_VOID(locks.lock_active());
  const uint64_t generation = store.active_generation;
  // The mutation uses generation + 1, which would wrap to 0 at the maximum.
  if (generation == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));

  // 7. The ids of the kept rows, ascending and distinct.
  std::vector<DocId> kept_ids;
  // One document can have several kept rows. Sorting brings equal ids together, which std::unique
  // needs because it drops only neighbouring duplicates.
  for (const SealedRowMatch& match : kept) kept_ids.push_back(match.version.doc_id);
  std::sort(kept_ids.begin(), kept_ids.end(), doc_id_less);
  kept_ids.erase(std::unique(kept_ids.begin(), kept_ids.end()), kept_ids.end());

  // 8. The rewritten segments.
  const uint64_t durable = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  // One past the durable sequence, held at the maximum instead of wrapping: 41 gives 42.
  const uint64_t seed = durable == std::numeric_limits<uint64_t>::max() ? durable : durable + 1;
  QE_TRY(std::optional<SealedMutation> mutation,
         rewrite_sealed_segments_for_mutation(*store.file_system, store.path, *snapshot, kept, kept_ids, durable,
                                              generation + 1, seed,
                                              SegmentSyncModes{store.file_sync, store.directory_sync},
                                              store.accountant));
  if (!mutation) return Ok{};

  // 9. The manifest (a failure leaves the repair to the next open).
  QE_TRY(WrittenMutation written, write_mutation_manifest(store, std::move(*mutation), *store.file_system,
                                                          store.path, store.file_sync, store.directory_sync));

  // 10. Publication: the replayed active segment stays.
  StoreSnapshotRef replaced;
  {
    std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    // The old snapshot is moved out, so its reference is dropped after the exclusive lock is
    // released and readers don't wait for that.
    replaced = std::exchange(store.published, std::move(written.snapshot));
  }
  store.active_generation = generation + 1;
  replaced.reset();
  // Both local references to the old snapshot are gone before its files are removed. `segments`
  // refers into it and must not be used from here on.
  snapshot.reset();

  // 11. The replaced files.
  remove_obsolete_segment_files(*store.open_view_counter, *store.file_system, store.path, written.obsolete_files,
                                store.directory_sync);
  return Ok{};
}

}  // namespace qe
