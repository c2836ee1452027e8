// Document ids as the by-id exports take them: `count` ids of two native
// words each, the high half first, in an 8-byte aligned caller buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "ffi_error.h"
#include "segment/doc_id.h"

namespace qe {

// The buffer checks in the order callers see them: a count too large for the
// address space or for one slice, an empty batch (reported as `when_empty`,
// each export words it its own way), a null or misaligned pointer.
[[nodiscard]] FfiOutcome check_id_word_pairs(const void* words, uint64_t count, const FfiError& when_empty);

// The ids copied out of caller memory, after check_id_word_pairs.
[[nodiscard]] FfiResult<std::vector<DocId>> copy_id_word_pairs(const void* words, uint64_t count,
                                                              const FfiError& when_empty);

}  // namespace qe
