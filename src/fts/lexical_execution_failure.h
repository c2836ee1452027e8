// What a lexical ranking step ends with when it does not finish: a stop of
// the query, a lexical index error, or selected-row sets that do not fit
// the sources.
#pragma once

#include <memory>
#include <optional>

#include "fts/lexical_filter_error.h"
#include "fts/lexical_index_error.h"
#include "sys/interrupt.h"

namespace qe {

struct LexicalExecutionFailure {
  std::optional<InterruptReason> interrupt;  // set for a stop
  // Held by pointer: the failure is moved through many result types.
  std::shared_ptr<const LexicalIndexError> error;    // a lexical index error
  std::shared_ptr<const LexicalFilterError> filter;  // or row sets that do not fit
  LexicalExecutionFailure(InterruptReason reason) : interrupt(reason) {}         // NOLINT: implicit for QE_TRY
  LexicalExecutionFailure(LexicalIndexError e)  // NOLINT
      : error(std::make_shared<const LexicalIndexError>(std::move(e))) {}
  LexicalExecutionFailure(LexicalFilterError e)  // NOLINT
      : filter(std::make_shared<const LexicalFilterError>(std::move(e))) {}
};

}  // namespace qe
