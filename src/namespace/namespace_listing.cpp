#include "namespace/namespace_listing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qe {
namespace {

namespace fs = std::filesystem;

NamespaceListingFailure failure(const fs::path& path, const std::error_code& code) {
  return NamespaceListingFailure{path.string(), IoError::from_errno(code.value())};
}

}  // namespace

std::string NamespaceListingFailure::message() const { return "namespace I/O " + path + ": " + error.message(); }

Result<std::vector<std::string>, NamespaceListingFailure> list_namespace_names(const std::string& root) {
  std::error_code code;
  fs::directory_iterator entries(root, code);
  if (code) return Err(failure(root, code));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return Err(failure(root, code));
    const fs::file_status type = entries->symlink_status(code);
    if (code) return Err(failure(entries->path(), code));
    if (type.type() != fs::file_type::directory) continue;
    const fs::path manifest = entries->path() / "manifest.qe";
    const fs::file_status manifest_type = fs::status(manifest, code);
    if (code && manifest_type.type() != fs::file_type::not_found) return Err(failure(manifest, code));
    if (manifest_type.type() == fs::file_type::regular) names.push_back(entries->path().filename().string());
  }
  if (code) return Err(failure(root, code));
  // std::string compares its bytes as unsigned characters: byte order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qe
