// The store behind a resolved handle: every export that reaches the engine
// needs it, and every one refuses a handle that names anything else the same
// way.
#pragma once

#include "ffi_error.h"
#include "handle_registry.h"

namespace qe {

class Store;

// The opened store of `resolved`, or QE_ERR_INVALID_HANDLE "handle does not
// name an opened store".
[[nodiscard]] FfiResult<Store*> store_of_handle(ResolvedHandle& resolved);

}  // namespace qe
