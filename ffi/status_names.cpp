// qe_abi_version and qe_error_code_name: static answers, no state.
#include "qe.h"

#include <cstdint>

namespace {

// Translates status codes into their names and reports the ABI version, using constant data alone.
// The code is the index into this table, so an entry's position carries its meaning: counting from
// 0, QE_ERR_STORE_BUSY is entry 8. An entry inserted in the middle would shift the names after it
// away from their codes.
constexpr const char* kStatusNames[] = {
    "QE_OK",
    "QE_ERR_INVALID_ARGUMENT",
    "QE_ERR_INVALID_HANDLE",
    "QE_ERR_CLOSED",
    "QE_ERR_CLOSING",
    "QE_ERR_POISONED",
    "QE_ERR_PANIC",
    "QE_ERR_BUSY",
    "QE_ERR_STORE_BUSY",
    "QE_ERR_IO",
    "QE_ERR_CORRUPT",
    "QE_ERR_UNSUPPORTED",
    "QE_ERR_CANCELLED",
    "QE_ERR_TIMEOUT",
    "QE_ERR_OUT_OF_MEMORY",
    "QE_ERR_BUDGET_EXCEEDED",
    "QE_ERR_EMPTY_BATCH",
    "QE_ERR_STALE_REVISION",
    "QE_ERR_DIMENSION_MISMATCH",
    "QE_ERR_NOT_FOUND",
    "QE_ERR_SYNCHRONIZATION",
    "QE_ERR_ACCESS_MODE",
    "QE_ERR_INTERNAL",
    "QE_ERR_EPOCH_MISMATCH",
    "QE_ERR_EPOCH_UNDECLARED",
    "QE_ERR_EPOCH_UNSTAMPED",
    "QE_ERR_EPOCH_INCOMPLETE",
    "QE_ERR_EPOCH_PUBLISHED",
    "QE_ERR_UNSEALED_WRITES",
    "QE_ERR_BUNDLE",
    "QE_ERR_MODEL",
    "QE_ERR_PIPELINE",
    "QE_ERR_SCAN_STALE",
    "QE_ERR_SCHEMA_MISMATCH",
    "QE_ERR_NO_VECTOR_SPACE",
    "QE_ERR_STORE_KIND",
    "QE_ERR_FORMAT_VERSION",
    "QE_ERR_QUERY_SYNTAX",
    "QE_ERR_QUERY_UNSUPPORTED",
    "QE_ERR_PARAMETER",
    "QE_ERR_TYPE",
    "QE_ERR_SCOPE",
    "QE_ERR_KEY_CONFLICT",
    "QE_ERR_INCARNATION_CONFLICT",
    "QE_ERR_DELETION_REVISION_CONFLICT",
    "QE_ERR_ENDPOINT",
    "QE_ERR_DELETED_ENTITY",
    "QE_ERR_ARITHMETIC_DOMAIN",
    "QE_ERR_ARITHMETIC_OVERFLOW",
    "QE_ERR_DIVISION_BY_ZERO",
    "QE_ERR_INDETERMINATE_COMMIT",
    "QE_ERR_REVISION_OVERFLOW",
    "QE_ERR_GENERATION_OVERFLOW",
    "QE_ERR_DUPLICATE_TARGET",
    "QE_ERR_IDENTITY_OVERFLOW",
    "QE_ERR_REVISION_CONFLICT",
    "QE_ERR_FORMAT_TOO_NEW",
    "QE_ERR_CASCADE_CYCLE",
};
// Compares only the number of entries, 58 for a last code of 57. Two swapped names would still
// compile, so the order has to be kept by hand.
static_assert(sizeof(kStatusNames) / sizeof(kStatusNames[0]) == QE_ERR_CASCADE_CYCLE + 1);

}  // namespace

extern "C" QE_API uint32_t qe_abi_version(void) { return QE_ABI_VERSION; }

extern "C" QE_API const char* qe_error_code_name(uint32_t code) {
  // The code is unsigned, so this one comparison bounds the index. Larger codes get a fixed name
  // instead of null, and the returned strings are literals that the host must not free.
  if (code <= QE_ERR_CASCADE_CYCLE) return kStatusNames[code];
  return "QE_ERR_UNKNOWN";
}
