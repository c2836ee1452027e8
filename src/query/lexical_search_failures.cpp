/*
 * Maps the errors that the steps of a lexical query return onto LexicalSearchError. The stops
 * recognised here, whether they arrive as a bare reason or wrapped in a query, view or
 * structured-query error, all go through lexical_scan_interrupt, so a stop reads the same
 * whichever step noticed it.
 */
#include "query/lexical_search_failures.h"

#include <memory>

namespace qe {

LexicalSearchError lexical_scan_interrupt(InterruptReason reason) {
  switch (reason) {
    case InterruptReason::DeadlineExpired:
      return LexicalSearchError::from_query(QueryError::from_scan(ScanError::deadline_expired(false)));
    case InterruptReason::Cancelled:
      return LexicalSearchError::from_query(QueryError::from_scan(ScanError::cancelled(false)));
    // Leaves the switch for the return below, which also gives a reason outside the listed cases a
    // result.
    case InterruptReason::StoreClosing: break;
  }
  return LexicalSearchError::from_query(QueryError::from_scan(ScanError::store_closing(false)));
}

LexicalSearchError lexical_query_failure(QueryError error) {
  switch (error.kind()) {
    case QueryError::Kind::DeadlineExpired: return lexical_scan_interrupt(InterruptReason::DeadlineExpired);
    case QueryError::Kind::Cancelled: return lexical_scan_interrupt(InterruptReason::Cancelled);
    case QueryError::Kind::StoreClose: return lexical_scan_interrupt(InterruptReason::StoreClosing);
    default: return LexicalSearchError::from_query(std::move(error));
  }
}

LexicalSearchError lexical_view_failure(LexicalSourceError error) {
  using E = LexicalSourceError;
  if (const auto* store = error.as<E::StoreFailure>())
    return LexicalSearchError::from_query(QueryError::from_store(*store->store));
  if (const auto* stop = error.as<E::Interrupted>()) return lexical_scan_interrupt(stop->interrupt);
  if (const auto* missing = error.as<E::MissingDocumentIdentity>())
    return LexicalSearchError::segment_no_identity(missing->segment);
  // The three tests above leave only the index failure, read here without a null check; a further
  // alternative of the error needs its own branch before this line.
  return LexicalSearchError::filter(std::make_shared<LexicalIndexError>(error.as<E::LexicalIndexFailure>()->lexical));
}

LexicalSearchError structured_query_failure(StructuredQueryError error) {
  using E = StructuredQueryError;
  if (const auto* form = error.as<E::Form>()) return LexicalSearchError::structured_query(form->source);
  if (const auto* stop = error.as<E::Stopped>()) return lexical_scan_interrupt(stop->reason);
  // Unwrapped through lexical_query_failure, not wrapped directly, so that a stop inside the query
  // error still becomes the scan's message.
  if (const auto* query = error.as<E::Query>()) return lexical_query_failure(*query->source);
  if (const auto* index = error.as<E::Index>()) return LexicalSearchError::filter(index->source);
  const auto* filter = error.as<E::Filter>();
  return LexicalSearchError::filter(filter->source);
}

}  // namespace qe
