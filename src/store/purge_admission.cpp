/*
 * Decides which of the requested ids a purge will remove and records that decision on disk before
 * any row is touched. Control runs from admit_purge_request, which reads the free space without a
 * lock, through admit_purge_under_locks to admit_physical_purge, which checks, splits and finally
 * writes the intent. Each refusal made before that write leaves no intent behind. The sorted,
 * distinct id list made early on carries through the split into the token and the file.
 */
#include "store/purge_admission.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "store/active_segment_append.h"
#include "store/purge_intent.h"
#include "store/store.h"
#include "store/write_document.h"
#include "store/writer_lock_sequence.h"
#include "sys/filesystem_space.h"

namespace qe {
namespace {

PurgeError store_failure(StoreError error) { return PurgeError::from_store(std::move(error)); }

// A lock step's refusal as the purge's failure.
Result<void, PurgeError> purge_step(Result<void, StoreError> step) {
  if (!step.ok()) return Err(store_failure(std::move(step).error()));
  return Ok{};
}

// Sorting and binary search must both use this order; a search under another order could miss ids
// that are present.
bool doc_id_less(const DocId& a, const DocId& b) { return doc_id_number(a) < doc_id_number(b); }

}  // namespace

std::vector<DocId> sorted_unique_doc_ids(std::span<const DocId> ids) {
  std::vector<DocId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end(), doc_id_less);
  // std::unique drops only adjacent repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7,
  // 7 and then 3, 7.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// Each id goes to exactly one list in input order, so both results stay ascending without another
// sort. With ids 3, 5, 9, where 5 has a sealed row and 9 an active one, targets are 5, 9 and
// unmatched is 3.
PurgeTargets split_purge_targets(std::span<const DocId> ids, const ActiveSegment& active,
                                 std::span<const SealedRowMatch> sealed_rows) {
  std::vector<DocId> sealed_ids;
  sealed_ids.reserve(sealed_rows.size());
  for (const SealedRowMatch& match : sealed_rows) sealed_ids.push_back(match.version.doc_id);
  // Several sealed rows may carry the same id, and binary_search below needs a sorted range.
  sealed_ids = sorted_unique_doc_ids(sealed_ids);
  PurgeTargets out;
  for (const DocId& id : ids) {
    const bool sealed = std::binary_search(sealed_ids.begin(), sealed_ids.end(), id, doc_id_less);
    if (sealed || find_active_row(active, id))
      out.targets.push_back(id);
    else
      out.unmatched.push_back(id);
  }
  return out;
}

Result<void, PurgeError> check_purge_space(const StoreSnapshot& snapshot, std::span<const SealedRowMatch> sealed_rows,
                                           uint64_t available) {
  // Without a sealed target row no segment is rewritten, so even zero free bytes pass.
  if (sealed_rows.empty() || !snapshot.segments) return Ok{};
  std::vector<bool> holds_target(snapshot.segments->segments.size(), false);
  // Marking by segment means many matches in one segment cost one check; an index past the
  // snapshot's list is ignored.
  for (const SealedRowMatch& match : sealed_rows)
    if (match.segment < holds_target.size()) holds_target[match.segment] = true;
  for (size_t i = 0; i < holds_target.size(); ++i) {
    if (!holds_target[i]) continue;
    const uint64_t size = snapshot.segments->segments[i]->meta.file_size;
    uint64_t six_fifths = 0;
    // A size whose sixfold overflows counts as needing the maximum, which no available value
    // exceeds, so it is refused. Otherwise 1000 bytes give 6000 / 5 = 1200: 1200 free bytes are
    // refused, 1201 pass.
    const uint64_t needed =
        __builtin_mul_overflow(size, uint64_t{6}, &six_fifths) ? std::numeric_limits<uint64_t>::max() : six_fifths / 5;
    if (available <= needed) return Err(PurgeError::temporary_budget(size, needed, available));
  }
  return Ok{};
}

Result<uint64_t, PurgeError> available_store_filesystem_bytes(const Store& store) {
  auto bytes = available_filesystem_bytes(store.path);
  if (!bytes.ok()) return Err(store_failure(StoreError::io(store.path, bytes.error())));
  return bytes.value();
}

Result<PurgeAdmission, PurgeError> admit_physical_purge(Store& store, std::span<const DocId> ids, uint64_t available,
                                                        StoreFileSystem& fs) {
  // 1. A frozen view still reads the files a purge would rewrite.
  if (store.open_view_counter->load(std::memory_order_acquire) != 0)
    return Err(store_failure(StoreError::unit(StoreError::Variant::SnapshotViewsOpen)));
  // 2. One pending purge at a time.
  QE_TRY(bool pending, purge_intent_exists(fs, store.path));
  // A second intent would be written under the same file name and take the place of the one still
  // to be carried out.
  if (pending) return Err(PurgeError::AlreadyPending{});
  // 3. The distinct ids in ascending order.
  const std::vector<DocId> sorted = sorted_unique_doc_ids(ids);

  // 4, 5. The active segment (held to the end) and the published snapshot.
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(store_failure(StoreError::synchronization("active segment")));
  if (!store.active) return Err(store_failure(StoreError::closed()));
  // Read under the active mutex, so the generation in the token belongs to the same active segment
  // that is searched for rows below.
  const uint64_t generation = store.active_generation;
  StoreSnapshotRef snapshot;
  {
    // Taken while the active mutex is held, and only for as long as it takes to fetch the
    // reference.
    std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned())
      return Err(store_failure(StoreError::synchronization("published snapshot")));
    snapshot = store.published;
  }
  if (!snapshot) return Err(store_failure(StoreError::closed()));

  // 6 - 8. Sealed rows, targets, space.
  std::vector<SealedRowMatch> sealed_rows;
  // Without a segment list the sealed rows stay empty, and targets can come from the active
  // segment alone.
  if (snapshot->segments) {
    auto found = find_sealed_rows_for_ids(*snapshot->segments, sorted);
    if (!found.ok()) return Err(store_failure(std::move(found).error()));
    sealed_rows = std::move(found).value();
  }
  PurgeTargets split = split_purge_targets(sorted, *store.active, sealed_rows);
  QE_TRY_VOID(check_purge_space(*snapshot, sealed_rows, available));

  // 9, 10. The token and, with targets, the durable intent.
  PurgeAdmission admission;
  // The token covers the generation and the targets, not the unmatched ids. It is computed even
  // when there are no targets.
  admission.token = compute_purge_token(generation, split.targets);
  admission.generation = generation;
  admission.nothing_to_purge = split.targets.empty();
  admission.unmatched = std::move(split.unmatched);
  // Writing no file for an empty target list keeps the next admission from being refused as
  // already pending.
  if (!split.targets.empty())
    QE_TRY_VOID(write_purge_intent(fs, store.path, admission.token, split.targets, store.file_sync,
                                   store.directory_sync));
  return admission;
}

Result<PurgeAdmission, PurgeError> admit_purge_under_locks(Store& store, std::span<const DocId> ids, uint64_t available,
                                                           StoreFileSystem& fs) {
  WriterLockSequence locks(store);
  QE_TRY_VOID(purge_step(locks.lock_purge("physical purge")));
  QE_TRY_VOID(purge_step(locks.lock_state_and_writer()));
  return admit_physical_purge(store, ids, available, fs);
}

Result<PurgeAdmission, PurgeError> admit_purge_request(Store& store, std::span<const DocId> ids) {
  // Read before the locks are taken, so the figure may have changed by the time it is compared.
  QE_TRY(uint64_t available, available_store_filesystem_bytes(store));
  return admit_purge_under_locks(store, ids, available, *store.file_system);
}

}  // namespace qe
