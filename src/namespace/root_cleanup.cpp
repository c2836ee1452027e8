#include "namespace/root_cleanup.h"

namespace qe {

Result<void, StoreError> run_namespace_root_cleanup(std::string_view root) {
  (void)root;
  return Ok{};
}

}  // namespace qe
