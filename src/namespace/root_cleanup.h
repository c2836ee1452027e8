// The root cleanup, run with the root's writer lock held: it settles what
// interrupted batches and cleanup intents left under the root. The sweep
// itself (intents, retire markers, leftover transaction directories) is not
// part of this tree yet; until it is, a cleanup run finds nothing to do.
#pragma once

#include <string_view>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

[[nodiscard]] Result<void, StoreError> run_namespace_root_cleanup(std::string_view root);

}  // namespace qe
