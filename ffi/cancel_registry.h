// The process-wide registry of cancel tokens and the interruption options of
// a request (a cancel token or a deadline, never both).
//
// A token id is (generation << 32) | slot index, like a handle. Freeing a
// token raises its slot's generation, so the old id fails every later use.
#pragma once

#include <cstdint>

#include "ffi_error.h"
#include "sys/interrupt.h"

namespace qe {

// A new reference to the token's CancelState.
[[nodiscard]] FfiResult<CancelStateRef> resolve_cancel_token(uint64_t id);

// The interruption context of a read request: token id (0 = none) and
// deadline in nanoseconds from now (0 = none).
[[nodiscard]] FfiResult<QueryDeadline> decode_query_interruption_options(uint64_t cancel_token,
                                                                         uint64_t deadline_ns);

}  // namespace qe
