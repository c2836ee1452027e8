/* Text search from a host's side: a record-only store (documents with text,
 * no vectors) opened by name under a namespace root, a few notes written in
 * two batches with a seal between them, and BM25 queries over all of them:
 * plain terms, a text whose last word is an unfinished prefix, and a query
 * whose hits come with snippets of their text, the matched words marked.
 *
 * Usage: qe_text_search
 * Prints "ok" last when every query found the note it should rank first and
 * every snippet marks a match. */
#include "example_support.h"

static const char* const kNotes[] = {
    "Running shoes wear out after about eight hundred kilometres",
    "A slow run on soft trails is kind to the knees",
    "Bake the bread at two hundred degrees for forty minutes",
    "Sourdough starters need feeding twice a day",
    "Tents for winter camping need a strong frame",
    /* written after the seal: they stay in the active segment */
    "Trail running shoes grip better on wet rock",
    "Knead the dough until it is smooth and elastic",
    "The runner's knees ached after the marathon",
};
enum { kNoteCount = sizeof kNotes / sizeof kNotes[0], kSealedCount = 5 };

/* Opens (creating it) the store "notes" under the namespace root, without a
 * vector space: a record-only store. */
static qe_status open_notes(const char* root, uint64_t* handle) {
  static const char name[] = "notes";
  qe_namespace_schema schema = {.abi_size = sizeof schema, .has_vector_space = 0, .dimensions = 0};
  return open_namespace_store(root, name, &schema, handle);
}

/* Notes [first, first + count) as documents 1, 2, ... with revision 1. */
static int write_notes(uint64_t handle, int first, int count) {
  qe_upsert_document documents[kNoteCount];
  memset(documents, 0, sizeof documents);
  for (int i = 0; i < count; ++i) {
    qe_upsert_document* d = &documents[i];
    d->abi_size = sizeof *d;
    d->document.abi_size = sizeof d->document;
    d->document.doc_id_low = (uint64_t)(first + i + 1);
    d->document.revision = 1;
    d->document.timestamp = 1700000000 + first + i;
    d->document.text = kNotes[first + i];
    d->document.text_len = strlen(kNotes[first + i]);
  }
  /* A record-only store takes dimension 0 and no vectors. */
  qe_upsert_request request = {.abi_size = sizeof request, .documents = documents,
                               .document_count = (uint64_t)count, .dimension = 0};
  qe_write_result written = {.abi_size = sizeof written};
  return failed("qe_upsert", handle, qe_upsert(handle, &request, &written));
}

/* Runs a text query and prints its hits; *best is the first hit's id. */
static int query(uint64_t handle, const char* text, uint32_t lexical_flags, uint64_t* best) {
  qe_query_request request = {.abi_size = sizeof request, .text = text, .text_len = strlen(text), .k = 3,
                              .lexical_flags = lexical_flags};
  qe_query_result result = {.abi_size = sizeof result};
  if (failed("qe_query", handle, qe_query(handle, &request, &result))) return 1;
  printf("query \"%s\"%s:\n", text, lexical_flags == QE_QUERY_LAST_AS_PREFIX ? " (last word as prefix)" : "");
  const qe_query_hit* hits = result.hits;
  *best = result.hit_count > 0 ? hits[0].doc_id_low : 0;
  for (uint64_t i = 0; i < result.hit_count; ++i) {
    const uint64_t id = hits[i].doc_id_low;
    printf("  %.3f  note %llu: %s\n", hits[i].rank_score, (unsigned long long)id,
           id >= 1 && id <= kNoteCount ? kNotes[id - 1] : "?");
  }
  return failed("qe_query_result_free", 0, qe_query_result_free(&result));
}

/* Prints a snippet with its matched ranges in [brackets]; the ranges are
 * (start, end) byte pairs into the snippet's text, in order. */
static void print_snippet(const qe_snippet_record* snippet) {
  printf("      %s", snippet->truncated_at_start ? "..." : "");
  uint64_t at = 0;
  for (uint64_t r = 0; r < snippet->highlight_range_count; ++r) {
    const uint64_t start = snippet->highlight_ranges[2 * r], end = snippet->highlight_ranges[2 * r + 1];
    printf("%.*s[%.*s]", (int)(start - at), snippet->text + at, (int)(end - start), snippet->text + start);
    at = end;
  }
  printf("%.*s%s\n", (int)(snippet->text_length - at), snippet->text + at, snippet->truncated_at_end ? "..." : "");
}

/* A text query whose hits each come with a window of about `window` bytes of
 * their stored text; *marked is the number of snippets with a matched range. */
static int query_with_snippets(uint64_t handle, const char* text, uint64_t window, uint64_t* best,
                               uint64_t* marked) {
  qe_query_request request = {.abi_size = sizeof request, .text = text, .text_len = strlen(text), .k = 3};
  qe_query_result result = {.abi_size = sizeof result};
  qe_query_snippets snippets = {.abi_size = sizeof snippets};
  if (failed("qe_query_with_snippets", handle, qe_query_with_snippets(handle, &request, window, &result, &snippets)))
    return 1;
  printf("query \"%s\" with snippets of about %llu bytes:\n", text, (unsigned long long)window);
  const qe_query_hit* hits = result.hits;
  *best = result.hit_count > 0 ? hits[0].doc_id_low : 0;
  *marked = 0;
  for (uint64_t i = 0; i < result.hit_count && i < snippets.snippet_count; ++i) {
    printf("  %.3f  note %llu:\n", hits[i].rank_score, (unsigned long long)hits[i].doc_id_low);
    const qe_snippet_record* snippet = &snippets.snippets[i];
    if (!snippet->present) continue; /* a hit without stored text */
    print_snippet(snippet);
    *marked += snippet->highlight_range_count > 0;
  }
  const int hits_freed = !failed("qe_query_result_free", 0, qe_query_result_free(&result));
  return failed("qe_query_snippets_free", 0, qe_query_snippets_free(&snippets)) || !hits_freed;
}

int main(void) {
  char root[64];
  if (make_scratch_directory("qe-text-search", root, sizeof root)) return 1;
  int failure = 1;
  uint64_t handle = 0;
  if (failed("qe_namespace_open", 0, open_notes(root, &handle))) goto done;

  /* Both the sealed notes and the ones still in the active segment answer. */
  if (write_notes(handle, 0, kSealedCount)) goto done;
  qe_seal_request seal = {.abi_size = sizeof seal};
  qe_seal_result sealed = {.abi_size = sizeof sealed};
  if (failed("qe_seal", handle, qe_seal(handle, &seal, &sealed))) goto done;
  if (write_notes(handle, kSealedCount, kNoteCount - kSealedCount)) goto done;
  printf("wrote %d notes, %d of them sealed\n", kNoteCount, kSealedCount);

  /* Query text is analysed like stored text: "runs" and "running" both stem
   * to "run", and "the" is a stop word. */
  uint64_t best = 0;
  if (query(handle, "the running shoes", 0, &best)) goto done;
  if (best != 1 && best != 6) {
    fprintf(stderr, "expected a note about running shoes first\n");
    goto done;
  }
  if (query(handle, "sourdough", 0, &best)) goto done;
  if (best != 4) {
    fprintf(stderr, "expected the sourdough note first\n");
    goto done;
  }
  /* As a user types: the last word also matches every word it begins. */
  if (query(handle, "knead the dou", QE_QUERY_LAST_AS_PREFIX, &best)) goto done;
  if (best != 7) {
    fprintf(stderr, "expected the note about kneading dough first\n");
    goto done;
  }
  /* Snippets mark where each hit matched, after analysis: "aching" marks
   * "ached" (both stem to "ach"). */
  uint64_t marked = 0;
  if (query_with_snippets(handle, "aching knees", 40, &best, &marked)) goto done;
  if ((best != 2 && best != 8) || marked != 2) {
    fprintf(stderr, "expected the two notes about knees, each snippet with its match marked\n");
    goto done;
  }
  failure = 0;
done:
  if (handle != 0 && failed("qe_close", handle, qe_close(handle))) failure = 1;
  remove_scratch_directory(root);
  if (!failure) printf("ok\n");
  return failure;
}
