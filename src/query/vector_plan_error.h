// VectorPlanError: the error of the filtered vector search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scan/query_error.h"
#include "sys/error.h"

namespace qe {

class VectorPlanError final : public Error {
 public:
  enum class Kind : uint8_t {
    ColumnAccess,    // source: the ColumnAccessError
    Query,           // query
    ActiveMetadata,  // detail
    BranchMismatch,  // reported, executed
    InvalidNode,     // detail
  };

  Kind kind = Kind::InvalidNode;
  std::shared_ptr<const Error> source;
  std::optional<QueryError> query;
  std::string detail, reported, executed;

  static VectorPlanError column_access(std::shared_ptr<const Error> source);
  static VectorPlanError from_query(QueryError error);
  static VectorPlanError active_metadata(std::string detail);
  static VectorPlanError branch_mismatch(std::string reported, std::string executed);
  static VectorPlanError invalid_node(std::string detail);

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe
