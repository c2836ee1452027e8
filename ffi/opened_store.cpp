/*
 * Narrows a resolved handle's object to a Store; the returned raw pointer adds no ownership.
 */
#include "opened_store.h"

#include "store/store.h"

namespace qe {

FfiResult<Store*> store_of_handle(ResolvedHandle& resolved) {
  auto* store = dynamic_cast<Store*>(resolved.store.get());
  if (store == nullptr) return ffi_err("handle does not name an opened store", QE_ERR_INVALID_HANDLE);
  return store;
}

}  // namespace qe
