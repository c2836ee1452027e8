/*
 * Turns a requested store path into the directory to open, which is either the path itself or a
 * routed copy. The early steps can end with the unchanged path; once a route is found there is no
 * falling back, and any disagreement among the transaction's records is an error. This way a
 * broken transaction cannot silently expose the older directory under the requested path.
 */
#include "namespace/routed_directory.h"

#include <algorithm>

#include "manifest/manifest_file.h"
#include "namespace/namespace_files.h"
#include "namespace/namespace_record.h"
#include "namespace/root_namespace_file.h"
#include "segment/file_system.h"
#include "sys/path_pieces.h"
#include "sys/platform.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_utf8_text(std::string_view text) {
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The payload of a namespace record that must exist.
Result<Bytes, StoreError> read_required_record(const std::string& path, const char* missing_text) {
  QE_TRY(std::optional<Bytes> file, read_namespace_record_if_present(path));
  if (!file) return Err(make_namespace_io_error_with_message(path, missing_text));
  return decode_namespace_record(path, *file);
}

// Whole lines are compared, so looking for the route of "s" does not match inside the line for
// "users". A carriage return before the newline is tolerated.
bool intent_lists_route(std::string_view text, std::string_view line_wanted) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == line_wanted) return true;
    if (end == text.size()) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string, StoreError> validate_routed_namespace_directory(std::string_view store_path) {
  StoreFileSystem& fs = os_file_system();
  const std::string path(store_path);

  // 1. An existing path must be a directory; a missing one may be created.
  auto is_directory = fs.ensure_directory(path, false);
  // A missing path goes on through the later steps because its name may still be routed to a copy
  // elsewhere.
  if (!is_directory.ok() && is_directory.error().kind() != IoErrorKind::NotFound)
    return Err(make_namespace_io_error(path, is_directory.error()));
  if (is_directory.ok() && !is_directory.value()) return Err(StoreError::not_directory(path));

  // 2. Without a parent or a UTF-8 name there is nothing to route.
  const std::optional<std::string> parent_path = parent_path_of(path);
  const std::string name = last_path_component(path);
  if (!parent_path || name.empty() || !is_utf8_text(name)) return path;
  const std::string parent = directory_for_access(*parent_path);

  // 3. A directory bound to its root opens only directly under it.
  const std::string marker_path = join_store_path(path, kNamespaceRootMarkerFileName);
  QE_TRY(std::optional<Bytes> marker, read_namespace_record_if_present(marker_path));
  if (marker) {
    QE_TRY(Bytes recorded_root, decode_namespace_record(marker_path, *marker));
    // The recorded root is compared with the canonical form of the parent, so another spelling of
    // the same location does not count as a move.
    auto canonical = canonical_path(parent);
    if (!canonical.ok()) return Err(make_namespace_io_error(parent, canonical.error()));
    // The length itself is unused; the call only shows that the parent still has a namespace file.
    // A bound directory is refused if it was moved or if its root lost that file.
    auto root_file = fs.file_len(join_store_path(parent, kRootNamespaceFileName));
    if (canonical.value() != as_text(recorded_root) || !root_file.ok())
      return Err(make_namespace_io_error_with_message(path, "namespace requires its original transaction root"));
  }

  // 4. The route in force for the name, if any.
  QE_TRY(RootNamespaceFile root_file, read_root_namespace_file(fs, parent));
  // Both `routes` and `routed` below refer into root_file, which therefore has to live until the
  // function returns. While a batch is committing this is the table embedded in its decision, so
  // the new copies are already in force.
  const RouteTable& routes = routes_in_force(root_file);
  auto route = routes.find(name);
  if (route == routes.end()) return path;
  const std::string& routed = route->second;

  // 5. The transaction directory must exist.
  const std::string copy = join_store_path(parent, routed);
  // With parent "/d" and route ".qe-batch-x/users", the copy is "/d/.qe-batch-x/users" and the
  // transaction directory is "/d/.qe-batch-x".
  const std::string transaction = directory_for_access(parent_path_of(copy).value_or(std::string()));
  auto transaction_exists = fs.ensure_directory(transaction, false);
  if (!transaction_exists.ok())
    return Err(make_namespace_io_error_with_message(path, "missing transaction directory"));

  // 6. Its intent must route the name the same way.
  const std::string intent_path = join_store_path(transaction, kTransactionIntentFileName);
  QE_TRY(Bytes intent, read_required_record(intent_path, "missing transaction intent"));
  if (!is_valid_utf8(intent)) return Err(make_namespace_io_error_with_message(intent_path, "intent UTF-8"));
  // The wanted line has the same form as a route table entry: name, tab, route.
  if (!intent_lists_route(as_text(intent), name + "\t" + routed))
    return Err(make_namespace_io_error_with_message(intent_path, "decision disagrees with preparation intent"));

  // 7. The copy must have been prepared for this route.
  const std::string prepared_path = join_store_path(copy, kPreparedMarkerFileName);
  QE_TRY(Bytes prepared, read_required_record(prepared_path, "missing namespace preparation"));
  // The marker's payload must be exactly the route, with no line ending, so a copy prepared under
  // another name or transaction is refused.
  if (as_text(prepared) != routed)
    return Err(make_namespace_io_error_with_message(prepared_path, "namespace preparation identity mismatch"));

  // 8. Its committed files must hold something.
  for (std::string_view file : {kManifestFileName, kWalFileName}) {
    // Only presence and a nonzero length are tested for the manifest and the log; their contents
    // are not examined here.
    const std::string file_path = join_store_path(copy, file);
    auto length = fs.file_len(file_path);
    if (!length.ok()) return Err(make_namespace_io_error(file_path, length.error()));
    if (length.value() == 0)
      return Err(make_namespace_io_error_with_message(file_path, "empty committed preparation file"));
  }
  return copy;
}

}  // namespace qe
