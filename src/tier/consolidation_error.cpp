/*
 * Builds the message for a document found live in several inputs, and converts store errors into
 * segment errors.
 */
#include "tier/consolidation_error.h"

#include "store/write_document.h"

namespace qe {

std::string ConsolidationErrorVariants::DuplicateLiveDocument::message() const {
  return "consolidation found document " + format_u128(doc_id_number(doc_id)) + " live in more than one input segment";
}

ConsolidationError ConsolidationError::segment_from_store(const StoreError& error) {
  // A Segment without a source falls through and is wrapped whole.
  if (const auto* segment = error.as<StoreError::Segment>(); segment && segment->source)
    return Segment{{segment->source}};
  return Segment{{std::make_shared<const StoreError>(error)}};
}

}  // namespace qe
