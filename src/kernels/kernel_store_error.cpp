// StoreError's factory from a kernel dispatch error: defined here, beside the
// type it wraps, so the store error in sys/ includes nothing above it.
#include <memory>

#include "kernels/dispatch.h"
#include "sys/store_error.h"

namespace qe {

StoreError StoreError::kernel(const KernelDispatchError& s) {
  return kernel(std::make_shared<const KernelDispatchError>(s));
}

}  // namespace qe
