/*
 * Opens a store through the namespace route and hands it out as a shared pointer; the overload
 * without a file system delegates to the other with the shared OS one. Support is installed first,
 * then the lock is taken, the route followed and the store opened.
 */
#include "namespace/participant_open.h"

#include "namespace/namespace_open_support.h"
#include "namespace/root_locks.h"
#include "namespace/routed_directory.h"
#include "segment/file_system.h"
#include "sys/interrupt.h"

namespace qe {

Result<std::shared_ptr<Store>, StoreError> open_store_for_namespace_batch(const std::string& path,
                                                                          OpenOptions options) {
  return open_store_for_namespace_batch(path, std::move(options), shared_os_file_system());
}

Result<std::shared_ptr<Store>, StoreError> open_store_for_namespace_batch(const std::string& path, OpenOptions options,
                                                                          std::shared_ptr<StoreFileSystem> fs) {
  install_namespace_open_support();
  // The guard lives until the function returns, so it spans both the route lookup and the open.
  // The read-only flag is read here because options are moved away below.
  QE_TRY(SharedStoreLockGuard root_guard, lock_namespace_root_for_reading(path, !options.read_only()));
  QE_TRY(std::string directory, validate_routed_namespace_directory(path));
  QE_TRY(std::unique_ptr<Store> store,
         open_store(std::move(directory), std::move(options), std::move(fs), create_system_clock()));
  return std::shared_ptr<Store>(std::move(store));
}

}  // namespace qe
