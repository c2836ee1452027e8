/*
 * Both functions go through the store's one worker slot: attaching calls the starting function, so
 * it reads and fills the slot under the same mutex.
 */
#include "store/lexical_worker_slot.h"

#include "store/read_view.h"
#include "store/store.h"

namespace qe {

Result<std::shared_ptr<PooledLexicalWorker>, LexicalStatus> ensure_lexical_worker_started(Store& store) {
  PoisonGuard slot(store.lexical_worker_mutex);
  if (slot.poisoned()) return Err(lexical_worker_failure("pooled lexical worker synchronization was poisoned"));
  if (store.lexical_worker) return store.lexical_worker;
  QE_TRY(std::shared_ptr<PooledLexicalWorker> worker, start_pooled_lexical_worker());
  // Reached only after a successful start; from here the slot and the caller share ownership.
  store.lexical_worker = worker;
  return worker;
}

Result<void, LexicalStatus> attach_lexical_worker(Store& store, ReadView& view) {
  QE_TRY(view.lexical_worker, ensure_lexical_worker_started(store));
  return Ok{};
}

}  // namespace qe
