#include "namespace/namespace_open_support.h"

#include "namespace/participant_acceptance.h"
#include "namespace/root_locks.h"
#include "namespace/transaction_adoption.h"
#include "store/namespace_seams.h"
#include "store/purge_intent.h"

namespace qe {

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
}

namespace {
[[maybe_unused]] const bool g_installed_at_load = (install_namespace_open_support(), true);
}  // namespace

}  // namespace qe
