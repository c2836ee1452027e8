#include "fts/query_term.h"

namespace qe {

StructuredQueryError::StructuredQueryError(QueryError e) {
  switch (e.kind) {
    case QueryError::Kind::DeadlineExpired: value = Stopped{InterruptReason::DeadlineExpired}; return;
    case QueryError::Kind::Cancelled: value = Stopped{InterruptReason::Cancelled}; return;
    case QueryError::Kind::StoreClose: value = Stopped{InterruptReason::StoreClosing}; return;
    default: value = Query{{std::make_shared<const QueryError>(std::move(e))}}; return;
  }
}

std::optional<InterruptReason> StructuredQueryError::stop() const {
  if (const auto* s = as<Stopped>()) return s->reason;
  return std::nullopt;
}

}  // namespace qe
