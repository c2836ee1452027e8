// VectorPlanError: the error of the filtered vector search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "scan/query_error.h"
#include "sys/error.h"

namespace qe {

// The alternatives in Value and the enumerators of Kind must stay in the same order, because the
// kind is computed from the variant's index. BranchMismatch is at position 3 in both; adding a
// variant to one list alone would misname those after it.
struct VectorPlanErrorVariants {
  struct ColumnAccess : WrapsError<> {  // a ColumnAccessError
    // The source is a pointer and may be null, hence the fixed text; Query below holds its error
    // by value and needs no such case.
    std::string message() const { return source ? source->message() : std::string("vector plan error"); }
  };
  struct Query : HoldsError<QueryError> {
    std::string message() const { return error.message(); }
  };
  struct ActiveMetadata {
    std::string detail;
    std::string message() const { return "active metadata construction failed: " + detail; }
  };
  struct BranchMismatch {
    std::string reported, executed;
    std::string message() const {
      return "reported branch " + reported + " differs from executed branch " + executed;
    }
  };
  struct InvalidNode {
    std::string detail;
    std::string message() const { return "invalid vector plan node: " + detail; }
  };
  using Value = std::variant<ColumnAccess, Query, ActiveMetadata, BranchMismatch, InvalidNode>;
  enum class Kind : uint8_t { ColumnAccess, Query, ActiveMetadata, BranchMismatch, InvalidNode };
};

// The factories return one of the nested variant structs, which converts to this class through the
// inherited constructors.
class VectorPlanError final : public ErrorVariant<VectorPlanErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static VectorPlanError column_access(std::shared_ptr<const Error> source) {
    // The inner braces initialise the WrapsError base, the outer ones the ColumnAccess aggregate
    // around it.
    return ColumnAccess{{std::move(source)}};
  }
  static VectorPlanError from_query(QueryError error) { return Query{std::move(error)}; }
  static VectorPlanError active_metadata(std::string detail) { return ActiveMetadata{std::move(detail)}; }
  static VectorPlanError branch_mismatch(std::string reported, std::string executed) {
    return BranchMismatch{std::move(reported), std::move(executed)};
  }
  static VectorPlanError invalid_node(std::string detail) { return InvalidNode{std::move(detail)}; }
  // Reads the active alternative's position, so no separate tag can disagree with the stored
  // value.
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace qe
