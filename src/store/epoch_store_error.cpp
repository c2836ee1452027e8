// StoreError's factory from an epoch identity mismatch: defined here, beside
// the type it wraps, so the store error in sys/ includes nothing above it.
#include <memory>

#include "store/store_epoch.h"
#include "sys/store_error.h"

namespace qe {

StoreError StoreError::epoch_mismatch(const EpochIdentityMismatch& s) {
  return EpochMismatch{{std::make_shared<const EpochIdentityMismatch>(s)}};
}

}  // namespace qe
