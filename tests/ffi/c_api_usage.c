/* Exercises the C interface from C, as a host would. Returns 0 when every
 * step behaved, else the line of the first step that did not. */
#include <stdint.h>
#include <string.h>

#include "qe.h"

#define CHECK(cond) \
  do {              \
    if (!(cond)) return __LINE__; \
  } while (0)

static int last_error_is(uint64_t handle, const char* expected) {
  char buffer[256];
  size_t length = 0;
  if (qe_last_error_message(handle, NULL, 0, &length) != QE_OK) return 0;
  if (length + 1 > sizeof(buffer)) return 0;
  if (qe_last_error_message(handle, buffer, length + 1, &length) != QE_OK) return 0;
  return strcmp(buffer, expected) == 0;
}

int qe_c_api_usage_check(void) {
  CHECK(qe_abi_version() == 1u);
  CHECK(strcmp(qe_error_code_name(0), "QE_OK") == 0);
  CHECK(strcmp(qe_error_code_name(57), "QE_ERR_CASCADE_CYCLE") == 0);
  CHECK(strcmp(qe_error_code_name(58), "QE_ERR_UNKNOWN") == 0);
  CHECK(strcmp(qe_error_code_name(UINT32_MAX), "QE_ERR_UNKNOWN") == 0);

  /* Handles: zero and generation zero are never valid. */
  CHECK(qe_close(0) == QE_ERR_INVALID_HANDLE);
  CHECK(last_error_is(0, "handle zero is permanently invalid"));
  CHECK(qe_close(1) == QE_ERR_INVALID_HANDLE);
  CHECK(last_error_is(0, "handle generation zero is permanently reserved"));

  /* The size query leaves the message in place; a too-small buffer does not. */
  {
    char small[4];
    size_t length = 0;
    CHECK(qe_last_error_message(0, small, sizeof(small), &length) == QE_ERR_INVALID_ARGUMENT);
    CHECK(length == strlen("handle generation zero is permanently reserved"));
    CHECK(last_error_is(0, "last-error buffer capacity is too small"));
  }

  /* Cancel tokens. */
  {
    uint64_t token = 0;
    CHECK(qe_cancel_token_create(&token) == QE_OK);
    CHECK((token >> 32) != 0);
    CHECK(qe_cancel_token_cancel(token) == QE_OK);
    CHECK(qe_cancel_token_free(token) == QE_OK);
    CHECK(qe_cancel_token_free(token) == QE_ERR_CLOSED);
    CHECK(last_error_is(0, "cancel token is closed or stale"));
  }

  /* Releasing empty results is harmless; a forged one is refused. */
  {
    qe_query_result empty;
    qe_search_result forged;
    static uint64_t not_ours[16];
    memset(&empty, 0, sizeof(empty));
    empty.abi_size = sizeof(empty);
    CHECK(qe_query_result_free(&empty) == QE_OK);
    CHECK(qe_query_result_free(&empty) == QE_OK);
    memset(&forged, 0, sizeof(forged));
    forged.abi_size = sizeof(forged);
    forged.abi_reserved = 1;
    forged.hits = not_ours;
    forged.hit_count = 2;
    CHECK(qe_search_result_free(&forged) == QE_ERR_INVALID_ARGUMENT);
    CHECK(last_error_is(0, "result was already freed or was not allocated by this ABI"));
    CHECK(qe_scan_result_free(NULL) == QE_ERR_INVALID_ARGUMENT);
    CHECK(last_error_is(0, "scan result pointer is null"));
  }
  return 0;
}
