// Exact-tier passes answered from a kept scan of a sealed segment. The scan
// kept every selected row's score; a pass asking for n rows takes them from
// a ranked list of the best rows, made from the scores (no distance is
// computed again) when it does not reach far enough, wider than asked so
// that the next passes (the rounds double their window) find their rows in
// it. The rows, the ties at the cut and their order are what a scan asking
// for n finds.
#pragma once

#include <cstdint>

#include <roaring/roaring.hh>

#include "query/exact_query.h"
#include "query/prepared_vector_context.h"
#include "scan/query_error.h"
#include "scan/rescore.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// A new ranked list reaches this many times the rows asked for (the next
// four passes), while that stays within a quarter of the rows.
inline constexpr uint64_t kKeptListFactor = 16;

// The best n rows with ties of the kept scan over `selection` (the selection
// it scanned), with the kept scan's counts. A wider list made on the way is
// kept in `kept` and charged to `charge` (resized to `charged_before` plus
// its bytes); a refused charge is a Store error and leaves `kept` as it was.
// Interruptions are tested as a scan tests them, every so many rows.
[[nodiscard]] Result<ExactQueryResult, QueryError> answer_from_kept_exact_scan(
    KeptExactScan& kept, const ::Roaring& selection, uint64_t n, const DistanceInterruption& interruption,
    MemoryReservation& charge, uint64_t charged_before);

}  // namespace qe
