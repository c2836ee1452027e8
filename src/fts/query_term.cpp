/*
 * Folds query errors and execution failures into one error type, bringing their stops to the
 * single Stopped form that stop() looks for.
 */
#include "fts/query_term.h"

namespace qe {

StructuredQueryError::StructuredQueryError(QueryError e) {
  switch (e.kind()) {
    case QueryError::Kind::DeadlineExpired: value = Stopped{InterruptReason::DeadlineExpired}; return;
    case QueryError::Kind::Cancelled: value = Stopped{InterruptReason::Cancelled}; return;
    case QueryError::Kind::StoreClose: value = Stopped{InterruptReason::StoreClosing}; return;
    default: value = Query{{std::make_shared<const QueryError>(std::move(e))}}; return;
  }
}

// The first field set wins, so an interrupt hides an error or filter failure that came with it;
// with none set, value stays as default construction left it.
StructuredQueryError::StructuredQueryError(LexicalExecutionFailure e) {
  if (e.interrupt) {
    value = Stopped{*e.interrupt};
  } else if (e.error) {
    value = Index{{std::make_shared<const LexicalIndexError>(std::move(*e.error))}};
  } else if (e.filter) {
    value = Filter{{std::make_shared<const LexicalFilterError>(std::move(*e.filter))}};
  }
}

std::optional<InterruptReason> StructuredQueryError::stop() const {
  if (const auto* s = as<Stopped>()) return s->reason;
  return std::nullopt;
}

}  // namespace qe
