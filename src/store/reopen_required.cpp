/*
 * Sets an atomic flag on the store with release order and turns it, read with acquire, into a
 * WalWrite error.
 */
#include "store/reopen_required.h"

#include "store/store.h"

namespace qe {

void mark_store_reopen_required(Store& store) { store.reopen_required.store(true, std::memory_order_release); }

Result<void, StoreError> check_store_not_reopen_required(const Store& store) {
  if (store.reopen_required.load(std::memory_order_acquire))
    return Err(StoreError::wal_write(make_text_error(kReopenRequiredMessage)));
  return Ok{};
}

}  // namespace qe
