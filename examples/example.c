/* A host program using the public C interface: prints the ABI version, then
 * opens a store (created when missing), writes a few documents, deletes one,
 * seals, closes it, and opens it again for inspection. Usage: qe_example [store directory] */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qe.h"

static void print_failure(const char* what, uint64_t handle, qe_status status) {
  char message[512];
  size_t length = 0;
  if (qe_last_error_message(handle, message, sizeof message, &length) != QE_OK) message[0] = '\0';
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
    print_failure("qe_open", 0, status);
    return 1;
  }
  qe_open_migrations_result migrations;
  memset(&migrations, 0, sizeof migrations);
  migrations.abi_size = sizeof migrations;
  status = qe_open_migrations(handle, &migrations);
  if (status == QE_OK)
    printf("opened %s at generation %llu\n", path, (unsigned long long)migrations.generation);

  /* Three documents of dimension 4 with a little text, written as one batch.
   * Writing them again with the same revisions changes nothing. */
  static const float vectors[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  static const char* texts[3] = {"a first note", "a second note", "a third note"};
  qe_upsert_document documents[3];
  memset(documents, 0, sizeof documents);
  for (int i = 0; i < 3; ++i) {
    documents[i].abi_size = sizeof documents[i];
    documents[i].document.abi_size = sizeof documents[i].document;
    documents[i].document.doc_id_low = (uint64_t)(i + 1);
    documents[i].document.revision = 1;
    documents[i].document.timestamp = 1700000000 + i;
    documents[i].document.vector = vectors[i];
    documents[i].document.vector_len = 4;
    documents[i].document.text = texts[i];
    documents[i].document.text_len = strlen(texts[i]);
  }
  qe_upsert_request upsert;
  memset(&upsert, 0, sizeof upsert);
  upsert.abi_size = sizeof upsert;
  upsert.documents = documents;
  upsert.document_count = 3;
  upsert.dimension = 4;
  qe_write_result written;
  memset(&written, 0, sizeof written);
  written.abi_size = sizeof written;
  status = qe_upsert(handle, &upsert, &written);
  if (status != QE_OK) {
    print_failure("qe_upsert", handle, status);
    qe_close(handle);
    return 1;
  }
  printf("wrote 3 documents: last log sequence %llu, generation %llu\n", (unsigned long long)written.last_seq,
         (unsigned long long)written.generation);

  /* Delete the second document, then seal: the rows leave memory for a
   * segment file, the manifest commits it and the log is shortened. */
  static const uint64_t deleted_id[2] = {0, 2}; /* high half, low half */
  qe_delete_request removal;
  memset(&removal, 0, sizeof removal);
  removal.abi_size = sizeof removal;
  removal.ids = deleted_id;
  removal.id_count = 1;
  status = qe_delete(handle, &removal, &written);
  if (status != QE_OK) {
    print_failure("qe_delete", handle, status);
    qe_close(handle);
    return 1;
  }
  printf("deleted document 2: log sequence %llu, generation %llu\n", (unsigned long long)written.last_seq,
         (unsigned long long)written.generation);

  qe_seal_request seal;
  memset(&seal, 0, sizeof seal);
  seal.abi_size = sizeof seal;
  qe_seal_result sealed;
  memset(&sealed, 0, sizeof sealed);
  sealed.abi_size = sizeof sealed;
  status = qe_seal(handle, &seal, &sealed);
  if (status != QE_OK) {
    print_failure("qe_seal", handle, status);
    qe_close(handle);
    return 1;
  }
  printf("sealed at generation %llu\n", (unsigned long long)sealed.generation);

  /* The two documents nearest a query vector (document 2 was deleted), by
   * exact distance over the stored f32 vectors (tier 1). */
  static const float query[4] = {0.9f, 0.1f, 0.3f, 0};
  qe_search_request search;
  memset(&search, 0, sizeof search);
  search.abi_size = sizeof search;
  search.vector = query;
  search.vector_len = 4;
  search.dimension = 4;
  search.k = 2;
  search.has_tier = 1;
  search.tier = 1;
  qe_search_result found;
  memset(&found, 0, sizeof found);
  found.abi_size = sizeof found;
  status = qe_search(handle, &search, &found);
  if (status != QE_OK) {
    print_failure("qe_search", handle, status);
    qe_close(handle);
    return 1;
  }
  for (uint64_t i = 0; i < found.hit_count; ++i) {
    const qe_search_hit* hit = (const qe_search_hit*)found.hits + i;
    printf("hit %llu: document %llu at squared distance %.3f\n", (unsigned long long)i,
           (unsigned long long)hit->doc_id_low, -hit->score);
  }
  qe_search_result_free(&found);

  status = qe_close(handle);
  if (status != QE_OK) {
    print_failure("qe_close", handle, status);
    return 1;
  }

  /* Reopen for inspection: the sealed segment is read from its file. */
  status = qe_open_inspection(path, strlen(path), &handle);
  if (status != QE_OK) {
    print_failure("qe_open_inspection", 0, status);
    return 1;
  }
  memset(&migrations, 0, sizeof migrations);
  migrations.abi_size = sizeof migrations;
  if (qe_open_migrations(handle, &migrations) == QE_OK)
    printf("reopened %s at generation %llu\n", path, (unsigned long long)migrations.generation);
  return qe_close(handle) == QE_OK ? 0 : 1;
}
