/*
 * Builds the errors of the filtered vector search and words their messages. Each factory sets the
 * kind and just the fields that kind uses. The message then fills a template from those fields or,
 * for the two kinds that wrap another error, passes on the wrapped text.
 */
#include "query/vector_plan_error.h"

#include "sys/template_text.h"

namespace qe {

VectorPlanError VectorPlanError::column_access(std::shared_ptr<const Error> source) {
  VectorPlanError e;
  e.kind = Kind::ColumnAccess;
  e.source = std::move(source);
  return e;
}
VectorPlanError VectorPlanError::from_query(QueryError error) {
  VectorPlanError e;
  e.kind = Kind::Query;
  e.query = std::move(error);
  return e;
}
VectorPlanError VectorPlanError::active_metadata(std::string detail) {
  VectorPlanError e;
  e.kind = Kind::ActiveMetadata;
  e.detail = std::move(detail);
  return e;
}
// Both arguments are strings, so a swapped call still compiles and merely reverses the branches in
// the message.
VectorPlanError VectorPlanError::branch_mismatch(std::string reported, std::string executed) {
  VectorPlanError e;
  e.kind = Kind::BranchMismatch;
  e.reported = std::move(reported);
  e.executed = std::move(executed);
  return e;
}
VectorPlanError VectorPlanError::invalid_node(std::string detail) {
  VectorPlanError e;
  e.kind = Kind::InvalidNode;
  e.detail = std::move(detail);
  return e;
}

std::string VectorPlanError::message() const {
  switch (kind) {
    case Kind::ActiveMetadata:
      return fill_template("active metadata construction failed: {}", detail);
    case Kind::BranchMismatch:
      return fill_template("reported branch {} differs from executed branch {}", reported, executed);
    case Kind::InvalidNode:
      return fill_template("invalid vector plan node: {}", detail);
    case Kind::ColumnAccess:
    case Kind::Query:
      break;
  }
  // A wrapping kind that holds no error has a null cause and gets the fixed text.
  const Error* inner = cause();
  return inner != nullptr ? inner->message() : std::string("vector plan error");
}

// The pointer is borrowed: for a query error it points into this object and must not outlive it.
const Error* VectorPlanError::cause() const {
  if (kind == Kind::ColumnAccess) return source.get();
  if (kind == Kind::Query) return query ? &*query : nullptr;
  return nullptr;
}

}  // namespace qe
