#include "namespace/namespace_listing.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "namespace/root_namespace_file.h"
#include "segment/file_system.h"
#include "sys/file_status.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

using ListingError = NamespaceListingError;

ListingError io_failure(std::string path, const std::error_code& code) {
  return ListingError::Io{std::move(path), IoError::from_errno(code.value())};
}

// The last component of a listed entry's path, without a copy.
std::string_view entry_name(const fs::directory_entry& entry) {
  const std::string& path = entry.path().native();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// Whether directory/"manifest.qe" is a regular file (links followed); a
// missing one means the directory holds no store.
Result<bool, ListingError> holds_manifest(const std::string& directory) {
  std::string manifest = directory + "/manifest.qe";
  auto status = status_of_target(manifest);
  if (status.ok()) return status.value().type == FileType::Regular;
  if (status.error().kind() == IoErrorKind::NotFound) return false;
  return Err(ListingError::Io{std::move(manifest), std::move(status).error()});
}

Result<void, ListingError> add_name(NamespaceNameList& list, std::string_view name) {
  std::string copy;
  try {
    copy = list.copy_name(name);
  } catch (const std::bad_alloc&) {
    return Err(ListingError::NameAllocation{});
  }
  try {
    list.append(std::move(copy));
  } catch (const std::bad_alloc&) {
    return Err(ListingError::ListAllocation{});
  }
  return Ok{};
}

Result<void, ListingError> collect(const std::string& root, NamespaceNameList& list) {
  std::error_code code;
  fs::directory_iterator entries(root, code);
  if (code) return Err(io_failure(root, code));
  // Not a namespace root: no ".qe-namespaces", no routes.
  auto root_file = read_root_namespace_file(os_file_system(), root);
  if (!root_file.ok()) return Err(ListingError::Routes{std::move(root_file).error()});
  const RouteTable& routes = routes_in_force(root_file.value());
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return Err(io_failure(root, code));
    const fs::file_status type = entries->symlink_status(code);
    if (code) return Err(io_failure(entries->path().native(), code));
    if (type.type() != fs::file_type::directory) continue;
    const std::string_view name = entry_name(*entries);
    // A routed name lives in its copy; its directory here is superseded.
    if (routes.find(std::string(name)) != routes.end()) continue;
    QE_TRY(bool store, holds_manifest(entries->path().native()));
    if (store) QE_TRY_VOID(add_name(list, name));
  }
  if (code) return Err(io_failure(root, code));

  for (const auto& [name, route] : routes) {
    QE_TRY(bool store, holds_manifest(root + "/" + route));
    if (store) QE_TRY_VOID(add_name(list, name));
  }
  return Ok{};
}

}  // namespace

Result<void, NamespaceListingError> collect_namespace_names(const std::string& root, NamespaceNameList& list) {
  // Paths, the listing itself and the route table allocate too.
  try {
    return collect(root, list);
  } catch (const std::bad_alloc&) {
    return Err(ListingError::ListAllocation{});
  }
}

Result<std::vector<std::string>, NamespaceListingError> list_namespace_names(const std::string& root) {
  NamespaceNameList list;
  QE_TRY_VOID(collect_namespace_names(root, list));
  // std::string compares its bytes as unsigned characters: byte order.
  std::sort(list.names.begin(), list.names.end());
  return std::move(list.names);
}

}  // namespace qe
