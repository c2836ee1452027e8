// The namespaces of a root: its subdirectories (as the listing reports them,
// links not followed) that hold a "manifest.qe" regular file (links
// followed), by name in ascending byte order.
#pragma once

#include <string>
#include <vector>

#include "sys/io_error.h"
#include "sys/result.h"

namespace qe {

// A failed step of a listing: the path concerned and its error.
struct NamespaceListingFailure {
  std::string path;
  IoError error;
  // "namespace I/O {path}: {error}"
  [[nodiscard]] std::string message() const;
};

[[nodiscard]] Result<std::vector<std::string>, NamespaceListingFailure> list_namespace_names(const std::string& root);

}  // namespace qe
