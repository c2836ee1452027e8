/*
 * Commits a delete by id in two halves split by the log append. Before the append, conditions are
 * checked, a working copy of the active segment is made and sealed segments are rewritten into
 * prepared files, so a failure can still be undone. After it, the record is durable, and an error
 * return first marks the store as needing a reopen. At the end the new snapshot and active segment
 * are swapped in together under "active segment". The caller's "WAL writer" lock spans the whole
 * sequence, and the generation read at the start is compared again just before the swap.
 */
#include "store/deletes.h"

#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "store/active_segment_copy.h"
#include "store/read_view.h"
#include "store/reopen_required.h"
#include "store/sealed_mutation.h"
#include "store/store.h"
#include "store/upsert.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

IngestError store_failure(StoreError error) { return IngestError::from_store(std::move(error)); }

// Passes a value through and wraps a StoreError as an IngestError, so that QE_TRY can be used on
// store calls inside functions that return IngestError.
template <class T>
Result<T, IngestError> lift(Result<T, StoreError> result) {
  if (!result.ok()) return Err(store_failure(std::move(result).error()));
  return std::move(result).value();
}

// The first failing condition, in request order.
Result<void, IngestError> check_delete_conditions(const ActiveSegment& active, const StoreSnapshot& snapshot,
                                                  std::span<const DocId> ids,
                                                  std::span<const RevisionCondition> conditions) {
  // Stops at the shorter of the two spans, so an id with no paired condition goes unchecked and an
  // empty `conditions` checks nothing.
  for (uint64_t i = 0; i < ids.size() && i < conditions.size(); ++i) {
    const RevisionCondition& condition = conditions[i];
    if (condition.kind == RevisionCondition::Kind::None) continue;
    QE_TRY(CurrentRevision current, lift(find_current_revisions(active, snapshot, ids[i])));
    // Absent fails when a live document exists. Other kinds fail unless a live document has
    // exactly the given revision: with condition 7, a current revision of 8 fails, and so does a
    // missing document.
    const bool failed = condition.kind == RevisionCondition::Kind::Absent
                            ? current.exists
                            : !(current.exists && current.revision == condition.revision);
    if (!failed) continue;
    // Left empty for Absent, which the error text prints as "no live document".
    std::optional<uint64_t> expected;
    if (condition.kind == RevisionCondition::Kind::Exactly) expected = condition.revision;
    std::optional<uint64_t> found;
    if (current.exists) found = current.revision;
    return Err(IngestError::revision_condition(doc_id_number(ids[i]), i, expected, found));
  }
  return Ok{};
}

}  // namespace

Result<DeleteOutcome, IngestError> delete_documents(Store& store, std::span<const DocId> ids,
                                                    std::span<const RevisionCondition> conditions) {
  // Refused before any lock is taken. Ids that merely match nothing are different: they still go
  // through the whole commit.
  if (ids.empty()) return Err(IngestError::EmptyBatch{});
  {
    // Tested before "WAL writer" is requested, so a store that is not open is reported without
    // waiting for that mutex.
    auto open = store.check_open();
    if (!open.ok()) return Err(store_failure(std::move(open).error()));
  }
  PoisonGuard wal(store.wal_mutex);
  if (wal.poisoned()) return Err(store_failure(StoreError::synchronization("WAL writer")));
  if (!store.wal_writer) return Err(store_failure(StoreError::unit(StoreError::Variant::ReadOnly)));
  // Running short of memory before the log append leaves the store as it
  // was; after it (the durable sequence moved: no other write runs under
  // "WAL writer") the delete is durable but not installed, and the store
  // waits for a reopen.
  WalWriter& writer = *store.wal_writer;
  // The catch below compares against this value to tell whether the record reached the log. If it
  // was 41 and now reads 42, the append happened before memory ran out.
  const uint64_t durable_before = writer.durable_mirror.load(std::memory_order_acquire);
  try {
    return delete_documents_by_id(store, writer, ids, conditions);
  } catch (const std::bad_alloc&) {
    if (writer.durable_mirror.load(std::memory_order_acquire) != durable_before) mark_store_reopen_required(store);
    return Err(store_failure(StoreError::allocation_failed("delete", 0)));
  }
}

Result<DeleteOutcome, IngestError> delete_documents_by_id(Store& store, WalWriter& writer,
                                                          std::span<const DocId> ids,
                                                          std::span<const RevisionCondition> conditions) {
  {
    // An earlier write may have become durable without being installed. The segment and snapshot
    // in memory then lack that write, so nothing may be built on them until the store is reopened.
    auto usable = check_store_not_reopen_required(store);
    if (!usable.ok()) return Err(store_failure(std::move(usable).error()));
  }
  // 1, 2. The segment and snapshot the delete builds on.
  QE_TRY(Store::ActiveSlot slot, lift(store.active_slot()));
  QE_TRY(StoreSnapshotRef snapshot, lift(store.published_snapshot()));
  const SnapshotReferenceRelease snapshot_release(snapshot);
  const uint64_t generation = slot.generation;

  // 3. Conditions.
  if (!conditions.empty()) {
    // Runs before any file is prepared or record logged, so a failed condition leaves nothing to
    // clean up.
    QE_TRY_VOID(check_delete_conditions(*slot.segment, *snapshot, ids, conditions));
  }

  // 4. Sealed rows of the ids.
  std::vector<SealedRowMatch> matches;
  // A snapshot may have no segment list. `matches` then stays empty and the rewrite in step 7 is
  // skipped.
  if (snapshot->segments) {
    QE_TRY(matches, lift(find_sealed_rows_for_ids(*snapshot->segments, ids)));
  }

  // 5. The next generation.
  if (generation == std::numeric_limits<uint64_t>::max())
    return Err(store_failure(StoreError::unit(StoreError::Variant::GenerationOverflow)));
  // The check above keeps this sum from wrapping to 0.
  const uint64_t new_generation = generation + 1;

  // 6. A working copy with the ids' rows marked deleted.
  QE_TRY(ClonedActiveSegment cloned, lift(clone_active_segment_accounted(*slot.segment, ids, store.accountant)));

  // 7. Sealed segments that still hold live rows of the ids.
  const uint64_t durable = writer.durable_mirror.load(std::memory_order_acquire);
  // One past the durable sequence, held at the maximum instead of wrapping: 41 gives 42, and
  // UINT64_MAX stays as it is.
  const uint64_t seed = durable == std::numeric_limits<uint64_t>::max() ? durable : durable + 1;
  // Engaged only when sealed segments were rewritten. The later steps test it to decide whether
  // there are files to discard or a manifest to write.
  std::optional<SealedMutation> mutation;
  if (!matches.empty()) {
    QE_TRY(mutation, lift(rewrite_sealed_segments_for_mutation(
                         *store.file_system, store.path, *snapshot, matches, ids, durable, new_generation, seed,
                         SegmentSyncModes{store.file_sync, store.directory_sync}, store.accountant)));
  }

  // 8, 9. The delete record, durable before the append returns.
  auto discard = [&]() -> std::optional<IngestError> {
    // Returns nothing when there were no prepared files or they were discarded. An error from the
    // discard itself is returned, and the callers below report it in place of the failure that led
    // here.
    if (!mutation) return std::nullopt;
    auto discarded =
        discard_prepared_segment_files(std::move(*mutation), *store.file_system, store.path, store.directory_sync);
    // Moving out of an optional leaves it engaged, so it is reset to show that the prepared files
    // have been dealt with.
    mutation.reset();
    if (!discarded.ok()) return store_failure(std::move(discarded).error());
    return std::nullopt;
  };
  auto payload = encode_wal_delete_payload(std::vector<DocId>(ids.begin(), ids.end()));
  if (!payload.ok()) {
    if (auto failed = discard()) return Err(std::move(*failed));
    return Err(IngestError::WalMutation{{std::make_shared<WalMutationError>(payload.error())}});
  }
  auto appended = append_wal_delete_record(writer, payload.value());
  if (!appended.ok()) {
    if (auto failed = discard()) return Err(std::move(*failed));
    return Err(store_failure(std::move(appended).error()));
  }
  const uint64_t seq = appended.value();

  // From here the delete is durable; a failure leaves it to the next open.
  auto after_commit = [&](StoreError error) {
    // Comes with each error return from here on: the log holds a delete that the memory state does
    // not show, so later writes must be stopped by check_store_not_reopen_required.
    mark_store_reopen_required(store);
    return store_failure(std::move(error));
  };

  // 10. The affected rows carry the delete's sequence.
  for (uint64_t row : cloned.affected_rows) {
    // Only the working copy is changed. The sequence is known only after the append, so the rows
    // could not be stamped when the copy was made.
    auto stamped = cloned.copy->log_seqs.set(row, seq);
    if (!stamped.ok()) return Err(after_commit(std::move(stamped).error()));
  }

  // 11. The manifest naming the rewritten segments.
  StoreSnapshotRef next_snapshot;
  std::vector<std::string> obsolete;
  if (mutation) {
    auto written = write_manifest_after_mutation(store, std::move(*mutation));
    mutation.reset();
    if (!written.ok()) return Err(after_commit(std::move(written).error()));
    // The snapshot is held back until the locks below are taken, and the obsolete names until
    // after publication, when the store no longer points at the replaced segments.
    next_snapshot = std::move(written.value().snapshot);
    obsolete = std::move(written.value().obsolete_files);
  }

  // 12, 13. Publication.
  {
    // Held across both swaps. freeze_store_snapshot_view takes the same mutex and then "published
    // snapshot", so it sees either both old parts or both new ones, never a mix. Keep that order
    // of locks.
    PoisonGuard active(store.active_mutex);
    if (active.poisoned()) return Err(after_commit(StoreError::synchronization("active segment")));
    if (!store.active) return Err(after_commit(StoreError::closed()));
    // The copy was built on `generation`. If it was built on 5 and the store is now at 6,
    // installing it would drop the change that made 6.
    if (store.active_generation != generation)
      return Err(after_commit(StoreError::concurrent_active_mutation(generation, store.active_generation)));
    // Declared outside the inner block so that the old snapshot reference is dropped after
    // "published snapshot" is unlocked, and any teardown it triggers does not hold up readers of
    // that lock.
    StoreSnapshotRef replaced;
    if (next_snapshot) {
      std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
      if (store.published_mutex.poisoned())
        return Err(after_commit(StoreError::synchronization("published snapshot")));
      replaced = std::exchange(store.published, std::move(next_snapshot));
    }
    // Replaces the reference and leaves the old segment object alone, so a frozen view that holds
    // it keeps its rows as they were.
    store.active = std::move(cloned.copy);
    store.active_generation = new_generation;
  }

  // 14. The replaced files go unless a frozen view still reads them.
  if (!obsolete.empty())
    remove_obsolete_segment_files(*store.open_view_counter, *store.file_system, store.path, obsolete,
                                  store.directory_sync);
  return DeleteOutcome{seq, new_generation};
}

}  // namespace qe
