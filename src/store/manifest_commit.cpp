#include "store/manifest_commit.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "manifest/manifest_file.h"
#include "store/reopen_required.h"
#include "store/store.h"

namespace qe {

Result<void, StoreError> commit_store_manifest(Store& store, const Manifest& manifest) {
  auto written = write_manifest_file(*store.file_system, store.path, manifest, store.file_sync, store.directory_sync);
  if (written.ok()) return Ok{};
  if (manifest_replaced_before_failure(written.error(), store.path)) mark_store_reopen_required(store);
  return Err(StoreError::manifest(written.error()));
}

Result<StoreSnapshotRef, StoreError> install_committed_snapshot(Store& store, StoreSnapshotRef snapshot,
                                                                uint64_t generation) {
  std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
  if (store.published_mutex.poisoned()) {
    mark_store_reopen_required(store);
    return Err(StoreError::synchronization("published snapshot"));
  }
  StoreSnapshotRef replaced = std::exchange(store.published, std::move(snapshot));
  store.active_generation = generation;
  return replaced;
}

}  // namespace qe
