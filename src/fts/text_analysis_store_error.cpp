// StoreError's factory from a text analysis error: defined here, beside the
// type it wraps, so the store error in sys/ includes nothing above it.
#include <memory>

#include "fts/text_analysis_error.h"
#include "sys/store_error.h"

namespace qe {

StoreError StoreError::tokenizer(const TextAnalysisError& s) {
  return tokenizer(std::make_shared<const TextAnalysisError>(s));
}

}  // namespace qe
