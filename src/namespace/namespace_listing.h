// The namespaces of a root, by name in ascending byte order: its
// subdirectories (as the listing reports them, links not followed) that hold
// a "manifest.qe" regular file (links followed), and the names the root's
// route table sends into a transaction directory, listed when their routed
// copy holds one. A routed name is looked for only in its copy: after a
// copy-on-write transaction the directory under the root is superseded and
// the cleanup retires it and removes its manifest.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/error.h"
#include "sys/io_error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct NamespaceListingErrorVariants {
  // A failed step of the listing: the path concerned and its error.
  struct Io {
    std::string path;
    IoError error;
    std::string message() const { return "namespace I/O " + path + ": " + error.message(); }
  };
  // The root's route table could not be read or decoded.
  struct Routes : HoldsError<StoreError> {
    std::string message() const { return error.message(); }
  };
  struct NameAllocation {
    static std::string message() { return "namespace name allocation failed"; }
  };
  struct ListAllocation {
    static std::string message() { return "namespace list allocation failed"; }
  };
  using Value = std::variant<Io, Routes, NameAllocation, ListAllocation>;
};

class NamespaceListingError final : public ErrorVariant<NamespaceListingErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
};

// Where a listing puts the names it finds. Adding a name makes two
// allocations, the name's own copy and its place in the list; either may be
// refused with std::bad_alloc, which the listing reports as NameAllocation
// or ListAllocation rather than letting the fault escape. Tests refuse them
// through an override.
class NamespaceNameList {
 public:
  virtual ~NamespaceNameList() = default;
  virtual std::string copy_name(std::string_view name) { return std::string(name); }
  virtual void append(std::string name) { names.push_back(std::move(name)); }

  std::vector<std::string> names;
};

// Fills `list` (in no particular order). Any other refused allocation of the
// listing is a ListAllocation.
[[nodiscard]] Result<void, NamespaceListingError> collect_namespace_names(const std::string& root,
                                                                          NamespaceNameList& list);

// The names in ascending byte order.
[[nodiscard]] Result<std::vector<std::string>, NamespaceListingError> list_namespace_names(const std::string& root);

}  // namespace qe
