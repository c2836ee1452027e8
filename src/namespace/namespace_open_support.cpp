#include "namespace/namespace_open_support.h"

#include "namespace/batch_purge.h"
#include "namespace/participant_acceptance.h"
#include "namespace/root_locks.h"
#include "namespace/transaction_adoption.h"
#include "store/namespace_seams.h"
#include "store/physical_purge.h"
#include "store/purge_intent.h"

namespace qe {
namespace {

Result<uint64_t, StoreError> run_batch_purge(Store& store) {
  if (!store.wal_writer) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  auto purged = resume_pending_purge_for_batch(store, *store.wal_writer);
  if (!purged.ok()) return Err(StoreError::purge_recovery(purged.error().message()));
  return purged.value();
}

}  // namespace

void install_namespace_open_support() {
  NamespaceOpenSeams seams;
  seams.lock_root_for_reading = &lock_namespace_root_for_reading;
  seams.refuse_retired = &refuse_retired_store_directory;
  seams.finish_adopted_transaction = &finish_adopted_namespace_batch_on_open;
  seams.committed_staged_manifest = &committed_staged_manifest_for_snapshot;
  seams.collect_adopted_transactions = &collect_adopted_prepared_transactions;
  seams.verify_purge_intent_transaction = &verify_purge_intent_transaction;
  install_namespace_open_seams(seams);
  // The documents an accepted transaction deleted become the store's purge
  // intent.
  install_purge_obligation_writer(&write_namespace_purge_obligation);
  // A batch that deleted documents finishes each participant's purge under
  // the locks it already holds.
  install_batch_purge_runner(&run_batch_purge);
}

namespace {
[[maybe_unused]] const bool g_installed_at_load = (install_namespace_open_support(), true);
}  // namespace

}  // namespace qe
