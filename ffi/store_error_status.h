// Conversion of a StoreError into the (message, status) pair of the C frame.
#pragma once

#include <cstdint>
#include <optional>

#include "ffi_error.h"
#include "sys/store_error.h"

namespace qe {

// Follows the cause chain from `error` itself. At the first FormatError with
// a version range, or FormatRegistryError UnsupportedVersion: 56
// (QE_ERR_FORMAT_TOO_NEW) when maximum < found, else 36
// (QE_ERR_FORMAT_VERSION). None when the chain holds no version failure.
[[nodiscard]] std::optional<uint32_t> find_format_version_status(const Error& error);

// Message = the error's text; status = a format-version failure anywhere in
// the chain, else the variant's row.
[[nodiscard]] FfiError map_store_error_to_status(const StoreError& error);

// As above, but a Lock whose OS error says the lock is held elsewhere gives
// QE_ERR_STORE_BUSY (8).
[[nodiscard]] FfiError map_store_error_to_status_with_lock_busy(const StoreError& error);

}  // namespace qe
