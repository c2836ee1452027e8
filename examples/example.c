/* A host program using the public C interface: prints the ABI version, then
 * opens a store (created when missing), closes it, and opens it again for
 * inspection. Usage: qe_example [store directory] */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qe.h"

static void print_failure(const char* what, qe_status status) {
  char message[512];
  size_t length = 0;
  if (qe_last_error_message(0, message, sizeof message, &length) != QE_OK) message[0] = '\0';
  fprintf(stderr, "%s failed: %s: %s\n", what, qe_error_code_name(status), message);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/tmp/qe-example-store";
  printf("qe ABI version %u\n", qe_abi_version());
  printf("status %u is %s\n", QE_ERR_NOT_FOUND, qe_error_code_name(QE_ERR_NOT_FOUND));

  qe_open_request request;
  memset(&request, 0, sizeof request);
  request.abi_size = sizeof request;
  request.path = path;
  request.path_length = strlen(path);
  request.access_mode = 0;     /* read-write */
  request.durability_mode = 1; /* synced commits */
  request.commit_tier = 1;
  request.close_timeout_ms = 1000;
  request.memory_budget = UINT64_MAX;
  request.temporary_memory_budget = UINT64_MAX;

  uint64_t handle = 0;
  qe_status status = qe_open(&request, &handle);
  if (status != QE_OK) {
    print_failure("qe_open", status);
    return 1;
  }
  qe_open_migrations_result migrations;
  memset(&migrations, 0, sizeof migrations);
  migrations.abi_size = sizeof migrations;
  status = qe_open_migrations(handle, &migrations);
  if (status == QE_OK)
    printf("opened %s at generation %llu\n", path, (unsigned long long)migrations.generation);
  status = qe_close(handle);
  if (status != QE_OK) {
    print_failure("qe_close", status);
    return 1;
  }

  status = qe_open_inspection(path, strlen(path), &handle);
  if (status != QE_OK) {
    print_failure("qe_open_inspection", status);
    return 1;
  }
  printf("inspected %s\n", path);
  return qe_close(handle) == QE_OK ? 0 : 1;
}
