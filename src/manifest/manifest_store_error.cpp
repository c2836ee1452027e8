// StoreError's factory from a manifest error: defined here, beside the type it
// wraps, so the store error in sys/ includes nothing above it.
#include <memory>

#include "manifest/manifest_error.h"
#include "sys/store_error.h"

namespace qe {

StoreError StoreError::manifest(const ManifestError& s) {
  return manifest(std::make_shared<const ManifestError>(s));
}

}  // namespace qe
