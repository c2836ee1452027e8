// What a lexical ranking step ends with when it does not finish: a stop of
// the query, a lexical index error, or selected-row sets that do not fit
// the sources.
#pragma once

#include <optional>

#include "fts/lexical_filter_error.h"
#include "fts/lexical_index_error.h"
#include "sys/interrupt.h"

namespace qe {

struct LexicalExecutionFailure {
  std::optional<InterruptReason> interrupt;  // set for a stop
  std::optional<LexicalIndexError> error;    // a lexical index error
  std::optional<LexicalFilterError> filter;  // or row sets that do not fit
  LexicalExecutionFailure(InterruptReason reason) : interrupt(reason) {}         // NOLINT: implicit for QE_TRY
  LexicalExecutionFailure(LexicalIndexError e) : error(std::move(e)) {}          // NOLINT
  LexicalExecutionFailure(LexicalFilterError e) : filter(std::move(e)) {}        // NOLINT
};

}  // namespace qe
