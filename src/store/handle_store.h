// HandleStore: what the C frame's handle registry needs of an open store. The
// store engine implements it; the registry holds stores only through it.
#pragma once

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class HandleStore {
 public:
  virtual ~HandleStore() = default;
  // The orderly close; closing a closed store succeeds.
  virtual Result<void, StoreError> close_store() = 0;
  // Whether the store's stamped epoch identity is the record-only identity.
  virtual bool is_record_only_store() const = 0;
};

}  // namespace qe
