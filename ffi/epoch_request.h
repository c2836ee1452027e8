// Decoding the C epoch record (qe_epoch_request) into a declared epoch.
#pragma once

#include "ffi_error.h"
#include "qe.h"
#include "store/store_epoch.h"

namespace qe {

// Checks in order: the record pointer and head (prefix 240), the reserved
// word, the tokenizer profile, then the first and the second model
// descriptor, then the epoch bytes. Every failure is QE_ERR_INVALID_ARGUMENT.
[[nodiscard]] FfiResult<DeclaredEpoch> decode_epoch_request(const qe_epoch_request* record);

[[nodiscard]] FfiResult<ModelDescriptor> decode_model_descriptor(const qe_model_descriptor& descriptor);

}  // namespace qe
