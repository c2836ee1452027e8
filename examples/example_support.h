/* What the example programs share: printing a failed call with its status
 * name and message, a fresh store directory under /tmp that is removed at the
 * end, and a read-write open request. Each example includes it once. */
#ifndef QE_EXAMPLE_SUPPORT_H
#define QE_EXAMPLE_SUPPORT_H

#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qe.h"

/* Prints "<what> failed: QE_ERR_...: <message>" to stderr. The message is the
 * handle's last error, or the process-wide one for handle 0 (the opens). */
static void print_failure(const char* what, uint64_t handle, qe_status status) {
  char message[512];
  size_t length = 0;
  if (qe_last_error_message(handle, message, sizeof message, &length) != QE_OK) message[0] = '\0';
  fprintf(stderr, "%s failed: %s: %s\n", what, qe_error_code_name(status), message);
}

/* Returns 0 when the call succeeded, else prints the failure and returns 1:
 * `if (failed("qe_seal", h, qe_seal(h, &req, &res))) goto done;` */
static int failed(const char* what, uint64_t handle, qe_status status) {
  if (status == QE_OK) return 0;
  print_failure(what, handle, status);
  return 1;
}

/* Makes a new, empty directory /tmp/<prefix>-XXXXXX into `out`; the store is
 * opened at "<out>/store", which the open creates. */
static int make_scratch_directory(const char* prefix, char* out, size_t capacity) {
  if ((size_t)snprintf(out, capacity, "/tmp/%s-XXXXXX", prefix) >= capacity) return 1;
  return mkdtemp(out) == NULL;
}

static int remove_entry(const char* path, const struct stat* info, int kind, struct FTW* walk) {
  (void)info, (void)kind, (void)walk;
  return remove(path);
}

/* Removes the scratch directory and everything in it. */
static void remove_scratch_directory(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

/* A read-write open of `path` whose commits are synced with a write barrier
 * (durability mode 1, commit tier 1), without memory budgets. */
static qe_open_request read_write_open_request(const char* path) {
  qe_open_request request;
  memset(&request, 0, sizeof request);
  request.abi_size = sizeof request;
  request.path = path;
  request.path_length = strlen(path);
  request.access_mode = 0;
  request.durability_mode = 1;
  request.commit_tier = 1;
  request.close_timeout_ms = 1000;
  request.memory_budget = UINT64_MAX;
  request.temporary_memory_budget = UINT64_MAX;
  return request;
}

/* Opens (creating it) the store `name` under the namespace root with
 * `schema`, read-write as above. */
static inline qe_status open_namespace_store(const char* root, const char* name, const qe_namespace_schema* schema,
                                             uint64_t* handle) {
  qe_namespace_open_request request;
  memset(&request, 0, sizeof request);
  request.abi_size = sizeof request;
  request.namespace_root = root;
  request.namespace_root_length = strlen(root);
  request.namespace_name = name;
  request.namespace_name_length = strlen(name);
  request.open = read_write_open_request(""); /* its path is not read */
  request.schema = schema;
  return qe_namespace_open(&request, handle);
}

#endif /* QE_EXAMPLE_SUPPORT_H */
