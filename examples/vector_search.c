/* Vector search from a host's side: open a store with its epoch, ingest
 * generated vectors, seal them into a segment file, run maintenance until it
 * reports complete (a sealed segment of at least 30,000 rows gets its graph),
 * then compare the approximate answer of the default tier with the exact one.
 *
 * Usage: qe_vector_search [rows]   (default 30000; below 30,000 rows no graph
 * is built and the default tier scans the stored 4-bit codes instead)
 * Prints "ok" last when recall@10 is at least 0.8. */
#include "example_support.h"

enum { kDimensions = 32, kClusters = 64, kQueries = 50, kK = 10, kBatch = 2000 };

/* A small deterministic generator, so every run sees the same data. */
static uint64_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state >> 33;
}
static float uniform(uint64_t* state) { return (float)next_random(state) / (float)(1u << 31) * 2.0f - 1.0f; }

/* Points scattered around cluster centres: the shape embeddings tend to have. */
static void generate(float* out, uint64_t rows, uint64_t seed) {
  static float centres[kClusters][kDimensions];
  uint64_t state = 7;
  for (int c = 0; c < kClusters; ++c)
    for (int d = 0; d < kDimensions; ++d) centres[c][d] = uniform(&state);
  state = seed;
  for (uint64_t r = 0; r < rows; ++r) {
    const float* centre = centres[next_random(&state) % kClusters];
    for (int d = 0; d < kDimensions; ++d) out[r * kDimensions + d] = centre[d] + 0.35f * uniform(&state);
  }
}

/* The epoch names the embedding model that made the vectors (here a made-up
 * one) and the text analyzer. Approximate search needs it: maintenance
 * chooses the graph's shape from the declared vector space. */
static qe_epoch_request example_epoch(void) {
  static const char model_id[] = "example-embedding";
  static const char version[] = "1";
  qe_model_descriptor model;
  memset(&model, 0, sizeof model);
  model.model_id = model_id;
  model.model_id_length = strlen(model_id);
  model.model_version = version;
  model.model_version_length = strlen(version);
  model.dims = kDimensions;
  model.normalization = 0; /* 1 would require unit-norm vectors */
  model.runtime = 1;
  model.compute_units = 1;
  qe_epoch_request epoch;
  memset(&epoch, 0, sizeof epoch);
  epoch.abi_size = sizeof epoch;
  epoch.document_model = model;
  epoch.query_model = model;
  epoch.tokenizer_profile = 0;
  return epoch;
}

static int ingest(uint64_t handle, const float* vectors, uint64_t rows) {
  qe_ingest_document* batch = calloc(kBatch, sizeof *batch);
  if (batch == NULL) return 1;
  int failure = 0;
  for (uint64_t first = 0; first < rows && !failure; first += kBatch) {
    const uint64_t count = rows - first < kBatch ? rows - first : kBatch;
    for (uint64_t i = 0; i < count; ++i) {
      qe_ingest_document* d = &batch[i];
      memset(d, 0, sizeof *d);
      d->abi_size = sizeof *d;
      d->doc_id_low = first + i + 1;
      d->revision = 1;
      d->timestamp = 1700000000 + (int64_t)(first + i);
      d->vector = vectors + (first + i) * kDimensions;
      d->vector_len = kDimensions;
    }
    qe_ingest_request request = {.abi_size = sizeof request, .documents = batch, .document_count = count,
                                 .dimension = kDimensions};
    qe_write_result written = {.abi_size = sizeof written};
    failure = failed("qe_ingest", handle, qe_ingest(handle, &request, &written));
  }
  free(batch);
  return failure;
}

/* The k nearest ids of one query; has_tier 0 lets the store choose (graphs
 * where they exist), tier 1 scores every stored f32 vector exactly. */
static int search(uint64_t handle, const float* query, uint32_t has_tier, uint32_t tier, uint64_t* ids,
                  uint64_t* graph_traversals) {
  qe_search_request request = {.abi_size = sizeof request, .vector = query, .vector_len = kDimensions,
                               .dimension = kDimensions, .k = kK, .has_tier = has_tier, .tier = tier};
  qe_search_result found = {.abi_size = sizeof found};
  if (failed("qe_search", handle, qe_search(handle, &request, &found))) return 1;
  const qe_search_hit* hits = found.hits;
  for (uint64_t i = 0; i < kK; ++i) ids[i] = i < found.hit_count ? hits[i].doc_id_low : 0;
  *graph_traversals += found.figures[4];
  return failed("qe_search_result_free", 0, qe_search_result_free(&found));
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const uint64_t rows = argc > 1 ? strtoull(argv[1], NULL, 10) : 30000;
  if (rows < kK) {
    fprintf(stderr, "usage: %s [rows >= %d]\n", argv[0], kK);
    return 2;
  }
  char directory[64], path[80];
  if (make_scratch_directory("qe-vector-search", directory, sizeof directory)) return 1;
  snprintf(path, sizeof path, "%s/store", directory);
  float* vectors = malloc(rows * kDimensions * sizeof *vectors);
  float* queries = malloc(kQueries * kDimensions * sizeof *queries);
  if (vectors == NULL || queries == NULL) return 1;
  generate(vectors, rows, 11);
  generate(queries, kQueries, 12);

  int failure = 1;
  uint64_t handle = 0;
  const qe_open_request open = read_write_open_request(path);
  const qe_epoch_request epoch = example_epoch();
  if (failed("qe_open_with_epoch", 0, qe_open_with_epoch(&open, &epoch, &handle))) goto done;
  if (ingest(handle, vectors, rows)) goto done;
  printf("ingested %llu vectors of dimension %d\n", (unsigned long long)rows, kDimensions);

  /* Sealing moves the active segment's rows into a segment file. */
  qe_seal_request seal = {.abi_size = sizeof seal};
  qe_seal_result sealed = {.abi_size = sizeof sealed};
  if (failed("qe_seal", handle, qe_seal(handle, &seal, &sealed))) goto done;
  printf("sealed at generation %llu\n", (unsigned long long)sealed.generation);

  /* Maintenance runs only when asked, in bounded steps: a host calls it from
   * its own idle time until the outcome is 0 (complete). */
  uint64_t graphs = 0, calls = 0;
  for (;;) {
    qe_maintain_request request = {.abi_size = sizeof request, .time_budget_ns = 1000000000ull,
                                   .work_budget_bytes = UINT64_MAX};
    qe_maintain_result result = {.abi_size = sizeof result};
    if (failed("qe_maintain", handle, qe_maintain(handle, &request, &result))) goto done;
    graphs += result.graphs_built;
    ++calls;
    if (result.outcome == 0) break;
  }
  printf("maintenance complete after %llu call(s): %llu graph(s) built\n", (unsigned long long)calls,
         (unsigned long long)graphs);

  /* Recall: the share of the exact top 10 that the default tier also finds. */
  uint64_t found = 0, traversals = 0, unused = 0;
  for (int q = 0; q < kQueries; ++q) {
    uint64_t exact[kK], approximate[kK];
    const float* query = queries + q * kDimensions;
    if (search(handle, query, 1, 1, exact, &unused) || search(handle, query, 0, 0, approximate, &traversals))
      goto done;
    for (int i = 0; i < kK; ++i)
      for (int j = 0; j < kK; ++j) found += exact[i] == approximate[j];
  }
  const double recall = (double)found / (kQueries * kK);
  printf("default tier: %s, recall@%d %.3f over %d queries\n",
         traversals > 0 ? "graph search" : "4-bit code scan", kK, recall, kQueries);
  if (recall < 0.8) {
    fprintf(stderr, "recall below 0.8\n");
    goto done;
  }
  failure = 0;
done:
  if (handle != 0 && failed("qe_close", handle, qe_close(handle))) failure = 1;
  remove_scratch_directory(directory);
  free(vectors);
  free(queries);
  if (!failure) printf("ok\n");
  return failure;
}
