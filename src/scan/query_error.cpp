#include "scan/query_error.h"

#include "sys/template_text.h"

namespace qe {
namespace {
QueryError make(QueryError::Kind kind, bool partial) {
  QueryError e;
  e.kind = kind;
  e.partial = partial;
  return e;
}
}  // namespace

QueryError QueryError::deadline_expired(bool partial) { return make(Kind::DeadlineExpired, partial); }
QueryError QueryError::cancelled(bool partial) { return make(Kind::Cancelled, partial); }
QueryError QueryError::store_close(bool partial) { return make(Kind::StoreClose, partial); }
QueryError QueryError::interrupted(InterruptReason reason, bool partial) {
  switch (reason) {
    case InterruptReason::DeadlineExpired: return deadline_expired(partial);
    case InterruptReason::Cancelled: return cancelled(partial);
    case InterruptReason::StoreClosing: return store_close(partial);
  }
  return cancelled(partial);
}
QueryError QueryError::from_store(StoreError error) {
  auto e = make(Kind::Store, false);
  e.store = std::move(error);
  return e;
}
QueryError QueryError::from_scan(ScanError error) {
  auto e = make(Kind::Scan, false);
  e.scan = std::move(error);
  return e;
}
QueryError QueryError::from_graph(GraphSearchError error) {
  auto e = make(Kind::Graph, false);
  e.graph = std::move(error);
  return e;
}

QueryError classify_scan_interruption(ScanError error) {
  if (const auto* e = error.as<ScanError::DeadlineExpired>()) return QueryError::deadline_expired(e->partial);
  if (const auto* e = error.as<ScanError::Cancelled>()) return QueryError::cancelled(e->partial);
  if (const auto* e = error.as<ScanError::StoreClosing>()) return QueryError::store_close(e->partial);
  return QueryError::from_scan(std::move(error));
}

std::string QueryError::message() const {
  switch (kind) {
    case Kind::DeadlineExpired:
      return fill_template("query deadline expired (partial={})", partial);
    case Kind::Cancelled:
      return fill_template("query was cancelled (partial={})", partial);
    case Kind::StoreClose:
      return fill_template("store close cancelled query (partial={})", partial);
    default:
      break;
  }
  const Error* inner = cause();
  return inner != nullptr ? inner->message() : std::string("query error");
}

const Error* QueryError::cause() const {
  switch (kind) {
    case Kind::Store: return store ? &*store : nullptr;
    case Kind::Scan: return scan ? &*scan : nullptr;
    case Kind::Graph: return graph ? &*graph : nullptr;
    default: return nullptr;
  }
}

}  // namespace qe
