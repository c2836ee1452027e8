#include "tier/delete_where.h"

#include <mutex>
#include <shared_mutex>

#include "query/delete_where_selection.h"
#include "store/deletes.h"
#include "store/physical_purge.h"
#include "store/purge_admission.h"
#include "store/purge_intent.h"
#include "store/writer_lock_sequence.h"

namespace qe {
namespace {

Err<DeleteWhereError> purge_stage(StoreError error) { return Err(DeleteWhereError::purge_store(std::move(error))); }

// A lock step's refusal as the purge stage's failure.
Result<void, DeleteWhereError> purge_step(Result<void, StoreError> step) {
  if (!step.ok()) return purge_stage(std::move(step).error());
  return Ok{};
}

}  // namespace

Result<DeleteWhereOutcome, DeleteWhereError> delete_matching_documents(Store& store, const FilterExpr& filter) {
  // 1. The filter against the schema, again: a caller inside the library
  // may hand a tree that no export decoded.
  if (auto checked = validate_filter_columns(filter, store.schema.columns()); !checked.ok())
    return Err(DeleteWhereError::filter(std::move(checked).error()));

  // 2 to 5. The purge mutex and the write locks, held to the end and
  // released in reverse order.
  WriterLockSequence locks(store);
  QE_TRY_VOID(purge_step(locks.lock_purge("delete matching")));
  QE_TRY_VOID(purge_step(locks.lock_state_and_writer()));
  if (store.open_view_counter->load(std::memory_order_acquire) != 0)
    return purge_stage(StoreError::unit(StoreError::Variant::SnapshotViewsOpen));
  QE_TRY_VOID(purge_step(locks.lock_wal()));

  // 6. One consistent view: no write can run while "WAL writer" is held.
  auto slot = store.active_slot();
  if (!slot.ok()) return purge_stage(std::move(slot).error());
  auto snapshot = store.published_snapshot();
  if (!snapshot.ok()) return purge_stage(std::move(snapshot).error());

  // 7, 8. The matching live documents; none leaves everything as it was.
  auto selected = select_rows_for_delete_where(store.schema, slot.value().segment.get(),
                                               snapshot.value()->segments.get(), filter);
  if (!selected.ok()) return Err(DeleteWhereError::match(std::move(selected).error()));
  if (selected.value().empty()) return DeleteWhereOutcome{{}, slot.value().generation};

  // 9. Admit, delete, purge.
  return delete_selected_with_purge(store, *store.wal_writer, std::move(selected).value());
}

Result<DeleteWhereOutcome, DeleteWhereError> delete_selected_with_purge(Store& store, WalWriter& writer,
                                                                        std::vector<DocId> ids) {
  StoreFileSystem& fs = *store.file_system;
  // 1, 2. Admission: the intent is durable before anything is deleted.
  auto available = available_store_filesystem_bytes(store);
  if (!available.ok()) return Err(DeleteWhereError::purge(std::move(available).error()));
  auto admitted = admit_physical_purge(store, ids, available.value(), fs);
  if (!admitted.ok()) {
    // The admission refuses before writing when an intent is pending, so an
    // intent found now is this admission's, renamed into place before a later
    // step (the directory sync) failed. Nothing is deleted: left behind, it
    // would make the next writable open purge the documents of a call that
    // failed. Its removal failing is what the caller must know.
    if (admitted.error().kind() != PurgeError::Kind::AlreadyPending) {
      if (auto pending = purge_intent_exists(fs, store.path); pending.ok() && pending.value()) {
        auto removed = remove_purge_intent(fs, store.path, store.directory_sync);
        if (!removed.ok()) return Err(DeleteWhereError::purge(std::move(removed).error()));
      }
    }
    return Err(DeleteWhereError::purge(std::move(admitted).error()));
  }

  // 3. The delete itself; when it fails the intent goes again, unless its
  // removal fails too (then that failure is what the caller must know: the
  // intent stays pending).
  auto deleted = delete_documents_by_id(store, writer, ids, {});
  if (!deleted.ok()) {
    auto removed = remove_purge_intent(fs, store.path, store.directory_sync);
    if (!removed.ok()) return Err(DeleteWhereError::purge(std::move(removed).error()));
    return Err(DeleteWhereError::delete_failed(std::move(deleted).error()));
  }

  // 4. The physical purge; a failure leaves the committed delete and the
  // intent, which the next writable open resumes.
  auto purged = execute_physical_purge(store, fs, writer, admitted.value(), PurgeMaintenance::MayRun);
  if (!purged.ok()) return Err(DeleteWhereError::purge(std::move(purged).error()));
  return DeleteWhereOutcome{std::move(ids), purged.value().generation};
}

}  // namespace qe
