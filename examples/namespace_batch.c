/* Namespaces from a host's side: two record-only stores under one root,
 * "authors" and "books" (each book names its author in an Id128 attribute),
 * written together by one atomic batch; a cascade rule from authors to
 * books, then deleting an author deletes that author's books: both stores
 * change in one commit.
 *
 * Usage: qe_namespace_batch
 * Prints "ok" last when the cascade left one author and that author's book. */
#include "example_support.h"

enum { kAuthorId = 1 /* attribute id of books' author; 0 is "ts" */ };

static const char* const kAuthors[] = {"Ada Example", "Grace Sample"};
static const struct {
  const char* title;
  uint64_t author;
} kBooks[] = {{"Notes on engines", 1}, {"Tables of numbers", 1}, {"Compilers for everyone", 2}};
enum { kAuthorCount = 2, kBookCount = 3 };

static const char kAuthorAttribute[] = "author";
static const qe_attribute_declaration kBookAttributes[] = {
    {.attribute_id = kAuthorId, .name = kAuthorAttribute, .name_length = sizeof kAuthorAttribute - 1,
     .attribute_type = 7 /* Id128 */}};
/* Record-only schemas: no vector space. */
static const qe_namespace_schema kAuthorSchema = {.abi_size = sizeof(qe_namespace_schema)};
static const qe_namespace_schema kBookSchema = {.abi_size = sizeof(qe_namespace_schema),
                                                .attributes = kBookAttributes, .attribute_count = 1};

/* A participant record with its name and schema, and no writes yet. */
static qe_namespace_participant participant(const char* name, const qe_namespace_schema* schema) {
  qe_namespace_participant p;
  memset(&p, 0, sizeof p);
  p.abi_size = sizeof p;
  p.name = name;
  p.name_length = strlen(name);
  p.schema = schema;
  p.upsert.abi_size = sizeof p.upsert;
  p.upsert.upsert.abi_size = sizeof p.upsert.upsert;
  return p;
}

static qe_namespace_batch_request batch_request(const char* root, const qe_namespace_participant* participants,
                                                uint64_t count, uint64_t* generations) {
  qe_namespace_batch_request request = {.abi_size = sizeof request, .root = root, .root_length = strlen(root),
                                        .participants = participants, .participant_count = count,
                                        .generations = generations};
  return request;
}

static void text_document(qe_upsert_document* d, uint64_t id, const char* text) {
  memset(d, 0, sizeof *d);
  d->abi_size = sizeof *d;
  d->document.abi_size = sizeof d->document;
  d->document.doc_id_low = id;
  d->document.revision = 1;
  d->document.timestamp = 1700000000;
  d->document.text = text;
  d->document.text_len = strlen(text);
}

/* Opens the store `name` under the root (creating it) with its schema. */
static int open_store(const char* root, const char* name, uint64_t* handle) {
  const qe_namespace_schema* schema = strcmp(name, "books") == 0 ? &kBookSchema : &kAuthorSchema;
  return failed("qe_namespace_open", 0, open_namespace_store(root, name, schema, handle));
}

/* Live documents in the store `name`. */
static int count_documents(const char* root, const char* name, uint64_t* count) {
  uint64_t handle = 0;
  if (open_store(root, name, &handle)) return 1;
  qe_count_request counting = {.abi_size = sizeof counting};
  qe_count_result counted = {.abi_size = sizeof counted};
  int failure = failed("qe_count", handle, qe_count(handle, &counting, &counted));
  *count = counted.count;
  return failed("qe_close", handle, qe_close(handle)) || failure;
}

int main(void) {
  char root[64];
  if (make_scratch_directory("qe-namespace-batch", root, sizeof root)) return 1;
  int failure = 1;
  uint64_t generations[2];

  /* 1. Create both stores; a batch writes to stores that exist. */
  const char* const stores[2] = {"authors", "books"};
  for (int i = 0; i < 2; ++i) {
    uint64_t handle = 0;
    if (open_store(root, stores[i], &handle) || failed("qe_close", handle, qe_close(handle))) goto done;
  }

  /* 2. Write both stores in one atomic batch: after a crash either both
   *    stores hold their documents or neither does. */
  qe_upsert_document authors[kAuthorCount], books[kBookCount];
  qe_attribute_value author_of[kBookCount];
  memset(author_of, 0, sizeof author_of);
  for (int i = 0; i < kAuthorCount; ++i) text_document(&authors[i], (uint64_t)(i + 1), kAuthors[i]);
  for (int i = 0; i < kBookCount; ++i) {
    text_document(&books[i], (uint64_t)(i + 1), kBooks[i].title);
    author_of[i].column_id = kAuthorId;
    author_of[i].value_type = 6;                /* Id128 */
    author_of[i].u64_value = kBooks[i].author; /* the low half of the author's id */
    author_of[i].i64_value = 0;                /* its high half */
    books[i].attributes = &author_of[i];
    books[i].attribute_count = 1;
  }
  qe_namespace_participant writes[2] = {participant("authors", &kAuthorSchema),
                                        participant("books", &kBookSchema)};
  writes[0].upsert.upsert.documents = authors;
  writes[0].upsert.upsert.document_count = kAuthorCount;
  writes[1].upsert.upsert.documents = books;
  writes[1].upsert.upsert.document_count = kBookCount;
  /* One revision condition per document; kind 0 is none. */
  qe_revision_condition none[kBookCount];
  memset(none, 0, sizeof none);
  writes[0].upsert.conditions = none;
  writes[0].upsert.condition_count = kAuthorCount;
  writes[1].upsert.conditions = none;
  writes[1].upsert.condition_count = kBookCount;
  qe_namespace_batch_request batch = batch_request(root, writes, 2, generations);
  if (failed("qe_namespace_batch", 0, qe_namespace_batch(&batch))) goto done;
  printf("wrote %d authors and %d books in one batch (generations %llu and %llu)\n", kAuthorCount, kBookCount,
         (unsigned long long)generations[0], (unsigned long long)generations[1]);

  /* The root lists its stores in byte order. */
  qe_namespace_list_request listing = {.abi_size = sizeof listing, .root = root, .root_length = strlen(root)};
  qe_namespace_list_result listed = {.abi_size = sizeof listed};
  if (failed("qe_namespace_list", 0, qe_namespace_list(&listing, &listed))) goto done;
  const qe_namespace_list_entry* entries = listed.entries;
  const uint64_t listed_count = listed.entry_count;
  printf("the root holds:");
  for (uint64_t i = 0; i < listed_count; ++i) printf(" %.*s", (int)entries[i].name_length, (const char*)entries[i].name);
  printf("\n");
  if (listed_count != 0 && failed("qe_namespace_list_result_free", 0, qe_namespace_list_result_free(&listed)))
    goto done;

  /* 3. The rule: deleting an author deletes the books whose "author"
   *    attribute holds that author's id. */
  qe_namespace_participant names[2] = {participant("authors", &kAuthorSchema),
                                       participant("books", &kBookSchema)};
  qe_namespace_batch_request declaration = batch_request(root, names, 2, generations);
  qe_cascade_rule rule = {.abi_size = sizeof rule, .parent_index = 0, .child_index = 1, .attribute_id = kAuthorId};
  if (failed("qe_namespace_declare_cascade", 0, qe_namespace_declare_cascade(&declaration, &rule))) goto done;

  /* 4. Delete author 1. An id is two words, the high half first, as in
   *    every request. "books" takes part so that the rule can reach it. */
  static const uint64_t author_one[2] = {0, 1};
  qe_namespace_participant deletes[2] = {participant("authors", &kAuthorSchema),
                                         participant("books", &kBookSchema)};
  deletes[0].delete_ids = (const uint8_t*)author_one;
  deletes[0].delete_count = 1;
  qe_namespace_batch_request cascade = batch_request(root, deletes, 2, generations);
  if (failed("qe_namespace_delete_cascade", 0, qe_namespace_delete_cascade(&cascade))) goto done;
  printf("deleted author 1 with its books\n");

  /* 5. What is left, each store opened by its name. */
  uint64_t counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (count_documents(root, stores[i], &counts[i])) goto done;
    printf("%s: %llu document(s)\n", stores[i], (unsigned long long)counts[i]);
  }
  if (listed_count != 2 || counts[0] != 1 || counts[1] != 1) {
    fprintf(stderr, "expected two stores, one author and one book left\n");
    goto done;
  }
  failure = 0;
done:
  remove_scratch_directory(root);
  if (!failure) printf("ok\n");
  return failure;
}
