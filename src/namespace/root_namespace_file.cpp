/*
 * Loads and replaces the root's namespace file, telling its two layouts apart by their leading
 * bytes. Callers that only need routing pass the loaded value to routes_in_force and need not know
 * whether a batch is committing.
 */
#include "namespace/root_namespace_file.h"

#include <cstring>

#include "namespace/namespace_files.h"
#include "namespace/namespace_record.h"
#include "wal/wal_writer.h"

namespace qe {

Result<RootNamespaceFile, StoreError> read_root_namespace_file(StoreFileSystem& fs, std::string_view root) {
  const std::string path = join_store_path(root, kRootNamespaceFileName);
  QE_TRY(std::optional<Bytes> bytes, read_namespace_record_file(fs, path));
  if (!bytes) return RootNamespaceFile{RouteTable{}};
  // The size test keeps memcmp in bounds; whatever does not match goes to the route table decoder.
  if (bytes->size() >= 8 && std::memcmp(bytes->data(), kStagedDecisionMagic.data(), 8) == 0) {
    QE_TRY(StagedDecision decision, decode_staged_decision(path, *bytes));
    return RootNamespaceFile{std::move(decision)};
  }
  QE_TRY(RouteTable table, decode_route_table(path, *bytes));
  return RootNamespaceFile{std::move(table)};
}

const RouteTable& routes_in_force(const RootNamespaceFile& file) {
  // The result refers into `file`, so the caller must keep that object alive while using it.
  if (const auto* decision = std::get_if<StagedDecision>(&file)) return decision->next_routes;
  return std::get<RouteTable>(file);
}

Result<void, StoreError> commit_root_namespace_file(StoreFileSystem& fs, std::string_view root, ByteView bytes) {
  const std::string temp = join_store_path(root, kRootNamespaceTempFileName);
  // The content is synced before the rename so that the final name cannot expose unwritten data
  // after a crash. An error from the last directory sync arrives after the rename, so the new file
  // may already be visible.
  QE_TRY_VOID(write_file_and_sync(fs, temp, bytes));
  auto renamed = fs.rename(temp, join_store_path(root, kRootNamespaceFileName));
  if (!renamed.ok()) return Err(make_namespace_io_error(root, renamed.error()));
  return sync_namespace_directory(fs, root);
}

}  // namespace qe
