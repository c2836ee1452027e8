/*
 * Writes the manifest and, on failure, finds out whether the file was already replaced, because
 * the store's memory would then lag behind it.
 */
#include "store/manifest_commit.h"

#include "manifest/manifest_file.h"
#include "store/reopen_required.h"
#include "store/store.h"

namespace qe {

Result<void, StoreError> commit_store_manifest(Store& store, const Manifest& manifest) {
  auto written = write_manifest_file(*store.file_system, store.path, manifest, store.file_sync, store.directory_sync);
  if (written.ok()) return Ok{};
  if (manifest_replaced_before_failure(written.error(), store.path)) {
    store.active_generation = manifest.generation;
    mark_store_reopen_required(store);
  }
  // Returned in both cases, so an error does not prove the old manifest is still in place.
  return Err(StoreError::manifest(written.error()));
}

}  // namespace qe
