// Opening a participant store of a namespace operation by path: the namespace
// steps of any open (the root's readers lock held while the route is
// followed), then the store open itself in the directory the root routes the
// name to. The caller holds the root's writer lock, so the open-time root
// cleanup would be skipped anyway and is not attempted.
#pragma once

#include <memory>
#include <string>

#include "segment/file_system.h"
#include "store/open_options.h"
#include "store/store.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

[[nodiscard]] Result<std::shared_ptr<Store>, StoreError> open_store_for_namespace_batch(const std::string& path,
                                                                                       OpenOptions options);
// The same with the store's files reached through `fs`.
[[nodiscard]] Result<std::shared_ptr<Store>, StoreError> open_store_for_namespace_batch(
    const std::string& path, OpenOptions options, std::shared_ptr<StoreFileSystem> fs);

}  // namespace qe
