/*
 * Ties a store directory to the namespace root above it and carries out the root-level steps of an
 * open. Taking the readers lock and running the cleanup both begin with find_namespace_root, and
 * both succeed without doing anything when it finds no root. The two lock helpers differ in how
 * they treat a busy writer lock: one reports an error, the other returns an empty guard.
 */
#include "namespace/root_locks.h"

#include <utility>

#include "namespace/namespace_files.h"
#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/root_cleanup.h"
#include "sys/path_pieces.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {

Result<std::optional<std::string>, StoreError> find_namespace_root(std::string_view store_directory,
                                                                   std::string_view route_message) {
  std::optional<std::string> parent = parent_path_of(store_directory);
  if (!parent) return std::optional<std::string>{};
  std::string root = *parent;
  const std::string component = last_path_component(*parent);
  const ByteView component_bytes(reinterpret_cast<const uint8_t*>(component.data()), component.size());
  // A store inside a transaction directory has its root one level higher, so both "/d/users" and
  // "/d/.qe-batch-x/users" lead to "/d". A parent whose name is not UTF-8 is treated as an
  // ordinary directory.
  if (is_valid_utf8(component_bytes) && names_transaction_directory(component)) {
    std::optional<std::string> grandparent = parent_path_of(*parent);
    if (!grandparent) return Err(make_namespace_io_error_with_message(store_directory, std::string(route_message)));
    root = *grandparent;
  }
  const std::string marker = join_store_path(directory_for_access(root), kRootNamespaceFileName);
  QE_TRY(std::optional<Bytes> file, read_namespace_record_if_present(marker));
  // Only the presence of the file matters here; its content is not decoded, so a damaged one still
  // marks a root.
  if (!file) return std::optional<std::string>{};
  return std::optional<std::string>(directory_for_access(root));
}

Result<SharedStoreLockGuard, StoreError> lock_namespace_root_for_reading(std::string_view store_directory,
                                                                         bool create) {
  QE_TRY(std::optional<std::string> root, find_namespace_root(store_directory, "reader route root"));
  // The empty guard is a success that holds no lock.
  if (!root) return SharedStoreLockGuard{};
  return acquire_store_read_lock(*root, create);
}

Result<void, StoreError> refuse_retired_store_directory(StoreFileSystem& fs, std::string_view store_directory) {
  const std::string path = join_store_path(store_directory, kRetiredMarkerFileName);
  QE_TRY(std::optional<Bytes> file, read_namespace_record_file(fs, path));
  if (!file) return Ok{};
  QE_TRY_VOID(decode_namespace_record(path, *file));
  return Err(make_namespace_io_error_with_message(store_directory, "retired namespace storage"));
}

Result<SharedStoreLockGuard, StoreError> lock_root_writer(const std::string& root) {
  auto taken = try_lock_store_file_exclusive(root, StoreLockKind::Writer);
  if (!taken.ok()) return Err(StoreError::lock(taken.error().path, taken.error().error));
  return std::move(taken).value();
}

Result<SharedStoreLockGuard, StoreError> convert_exclusive_try_lock(
    Result<SharedStoreLockGuard, StoreLockError> taken) {
  if (taken.ok()) return std::move(taken).value();
  const StoreLockError& error = taken.error();
  if (error.would_block()) return SharedStoreLockGuard{};
  // The error names the directory holding the lock file, so "/d/writer.lock" is reported as "/d";
  // a path without a parent is reported unchanged.
  const std::optional<std::string> directory = parent_path_of(error.path);
  return Err(StoreError::lock(directory ? *directory : error.path, error.error));
}

Result<void, StoreError> cleanup_namespace_root_on_open(std::string_view store_directory) {
  QE_TRY(std::optional<std::string> root, find_namespace_root(store_directory, "cleanup route root"));
  if (!root) return Ok{};
  // The guard has to outlive the cleanup call below, which expects the writer lock to be held for
  // its whole run.
  QE_TRY(SharedStoreLockGuard writer, convert_exclusive_try_lock(try_lock_store_file_exclusive(*root, StoreLockKind::Writer)));
  if (!writer) return Ok{};
  return run_namespace_root_cleanup(*root);
}

}  // namespace qe
