/* qe: embedded document store with vector and full-text search.
 *
 * Conventions of this interface:
 *  - Every function returns a qe_status (u32): QE_OK (0) or an error code.
 *    The message of a failed call is kept per handle (or process-wide where
 *    no handle applies) and copied out by qe_last_error_message.
 *  - Every request and result record begins with u32 abi_size and u32
 *    abi_reserved; abi_reserved must be 0 on input.
 *  - Result records are owned by the library until the matching *_free
 *    function is called, exactly once.
 *  - No function throws, aborts or longjmps into the host.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef QE_H
#define QE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QE_BUILDING_LIBRARY)
#define QE_API __attribute__((visibility("default")))
#else
#define QE_API
#endif

typedef uint32_t qe_status;

/* Status codes. */
#define QE_OK 0u
#define QE_ERR_INVALID_ARGUMENT 1u
#define QE_ERR_INVALID_HANDLE 2u
#define QE_ERR_CLOSED 3u
#define QE_ERR_CLOSING 4u
#define QE_ERR_POISONED 5u
#define QE_ERR_PANIC 6u
#define QE_ERR_BUSY 7u
#define QE_ERR_STORE_BUSY 8u
#define QE_ERR_IO 9u
#define QE_ERR_CORRUPT 10u
#define QE_ERR_UNSUPPORTED 11u
#define QE_ERR_CANCELLED 12u
#define QE_ERR_TIMEOUT 13u
#define QE_ERR_OUT_OF_MEMORY 14u
#define QE_ERR_BUDGET_EXCEEDED 15u
#define QE_ERR_EMPTY_BATCH 16u
#define QE_ERR_STALE_REVISION 17u
#define QE_ERR_DIMENSION_MISMATCH 18u
#define QE_ERR_NOT_FOUND 19u
#define QE_ERR_SYNCHRONIZATION 20u
#define QE_ERR_ACCESS_MODE 21u
#define QE_ERR_INTERNAL 22u
#define QE_ERR_EPOCH_MISMATCH 23u
#define QE_ERR_EPOCH_UNDECLARED 24u
#define QE_ERR_EPOCH_UNSTAMPED 25u
#define QE_ERR_EPOCH_INCOMPLETE 26u
#define QE_ERR_EPOCH_PUBLISHED 27u
#define QE_ERR_UNSEALED_WRITES 28u
#define QE_ERR_BUNDLE 29u
#define QE_ERR_MODEL 30u
#define QE_ERR_PIPELINE 31u
#define QE_ERR_SCAN_STALE 32u
#define QE_ERR_SCHEMA_MISMATCH 33u
#define QE_ERR_NO_VECTOR_SPACE 34u
#define QE_ERR_STORE_KIND 35u
#define QE_ERR_FORMAT_VERSION 36u
#define QE_ERR_QUERY_SYNTAX 37u
#define QE_ERR_QUERY_UNSUPPORTED 38u
#define QE_ERR_PARAMETER 39u
#define QE_ERR_TYPE 40u
#define QE_ERR_SCOPE 41u
#define QE_ERR_KEY_CONFLICT 42u
#define QE_ERR_INCARNATION_CONFLICT 43u
#define QE_ERR_DELETION_REVISION_CONFLICT 44u
#define QE_ERR_ENDPOINT 45u
#define QE_ERR_DELETED_ENTITY 46u
#define QE_ERR_ARITHMETIC_DOMAIN 47u
#define QE_ERR_ARITHMETIC_OVERFLOW 48u
#define QE_ERR_DIVISION_BY_ZERO 49u
#define QE_ERR_INDETERMINATE_COMMIT 50u
#define QE_ERR_REVISION_OVERFLOW 51u
#define QE_ERR_GENERATION_OVERFLOW 52u
#define QE_ERR_DUPLICATE_TARGET 53u
#define QE_ERR_IDENTITY_OVERFLOW 54u
#define QE_ERR_REVISION_CONFLICT 55u
#define QE_ERR_FORMAT_TOO_NEW 56u
#define QE_ERR_CASCADE_CYCLE 57u

/* Limits of the interface. */
#define QE_ABI_VERSION 1u
#define QE_MAX_K 1048576u
#define QE_MAX_COUNT_GROUPS 65536u
#define QE_MAX_DOCUMENT_SCAN_LIMIT 1048576u
#define QE_MAX_FILTER_NODES 1048576u
#define QE_MAX_FILTER_DEPTH 32u
#define QE_MIN_NAMESPACE_PARTICIPANTS 2u
#define QE_MAX_NAMESPACE_PARTICIPANTS 128u
#define QE_QUERY_LAST_AS_PREFIX 1u

/* The ABI version of this library: 1. */
QE_API uint32_t qe_abi_version(void);

/* The name of a status code ("QE_OK", "QE_ERR_IO", ...), or "QE_ERR_UNKNOWN"
 * for a value above 57. Never null; the text is static. Records no error. */
QE_API const char* qe_error_code_name(uint32_t code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QE_H */
