/* Hybrid search from a host's side: a store under a namespace root with a
 * vector space and one declared attribute, products written with a vector,
 * a description and a stock flag, and one query that fuses the nearest
 * vectors with the BM25 ranking of its text, among the products in stock.
 *
 * Usage: qe_hybrid_search
 * Prints "ok" last when the fused answer is the expected product. */
#include "example_support.h"

enum { kDimensions = 4, kInStock = 1 /* attribute id; 0 is "ts" */ };

struct product {
  const char* description;
  float vector[kDimensions]; /* made-up features: outdoor, kitchen, sport, winter */
  int in_stock;
};

static const struct product kProducts[] = {
    {"Waterproof hiking jacket with a hood", {0.9f, 0.0f, 0.1f, 0.6f}, 1},
    {"Waterproof running jacket, light and packable", {0.7f, 0.0f, 0.9f, 0.1f}, 1},
    {"Insulated winter parka, waterproof shell", {0.8f, 0.0f, 0.1f, 1.0f}, 0},
    {"Trail running shoes with a grippy sole", {0.6f, 0.0f, 0.9f, 0.0f}, 1},
    {"Cast iron pan for the oven and the stove", {0.0f, 1.0f, 0.0f, 0.0f}, 1},
    {"Waterproof apron for the kitchen", {0.0f, 0.9f, 0.0f, 0.0f}, 1},
    {"Ski jacket with taped seams", {0.7f, 0.0f, 0.6f, 0.9f}, 0},
    {"Cycling rain jacket", {0.6f, 0.0f, 0.8f, 0.2f}, 1},
};
enum { kProductCount = sizeof kProducts / sizeof kProducts[0] };

/* The store "shop": a 4-dimensional vector space and a Bool attribute. */
static qe_status open_shop(const char* root, uint64_t* handle) {
  static const char name[] = "shop";
  static const char attribute[] = "in_stock";
  qe_attribute_declaration in_stock = {.attribute_id = kInStock, .name = attribute,
                                       .name_length = strlen(attribute), .attribute_type = 4 /* Bool */};
  qe_namespace_schema schema = {.abi_size = sizeof schema, .attributes = &in_stock, .attribute_count = 1,
                                .has_vector_space = 1, .dimensions = kDimensions, .normalization = 0};
  return open_namespace_store(root, name, &schema, handle);
}

static int write_products(uint64_t handle) {
  qe_upsert_document documents[kProductCount];
  qe_attribute_value stock[kProductCount];
  memset(documents, 0, sizeof documents);
  memset(stock, 0, sizeof stock);
  for (int i = 0; i < kProductCount; ++i) {
    stock[i].column_id = kInStock;
    stock[i].value_type = 4; /* Bool */
    stock[i].bool_value = (uint32_t)kProducts[i].in_stock;
    qe_upsert_document* d = &documents[i];
    d->abi_size = sizeof *d;
    d->document.abi_size = sizeof d->document;
    d->document.doc_id_low = (uint64_t)(i + 1);
    d->document.revision = 1;
    d->document.timestamp = 1700000000 + i;
    d->document.vector = kProducts[i].vector;
    d->document.vector_len = kDimensions;
    d->document.text = kProducts[i].description;
    d->document.text_len = strlen(kProducts[i].description);
    d->attributes = &stock[i];
    d->attribute_count = 1;
  }
  qe_upsert_request request = {.abi_size = sizeof request, .documents = documents,
                               .document_count = kProductCount, .dimension = kDimensions};
  qe_write_result written = {.abi_size = sizeof written};
  return failed("qe_upsert", handle, qe_upsert(handle, &request, &written));
}

int main(void) {
  char root[64];
  if (make_scratch_directory("qe-hybrid-search", root, sizeof root)) return 1;
  int failure = 1;
  uint64_t handle = 0;
  if (failed("qe_namespace_open", 0, open_shop(root, &handle))) goto done;
  if (write_products(handle)) goto done;
  printf("wrote %d products\n", kProductCount);

  /* Something sporty for the outdoors, described as a waterproof jacket,
   * among the products in stock (in_stock == true). */
  static const float near[kDimensions] = {0.8f, 0.0f, 0.8f, 0.3f};
  static const char text[] = "waterproof running jacket";
  qe_attribute_value yes = {.column_id = kInStock, .value_type = 4, .bool_value = 1};
  qe_filter_node equal = {.op = QE_FILTER_EQ, .column = kInStock, .values = &yes, .value_count = 1};
  qe_filter filter = {.abi_size = sizeof filter, .nodes = &equal, .node_count = 1, .root = 0};
  qe_query_options options = {.abi_size = sizeof options, .filter = &filter};
  qe_query_request request = {.abi_size = sizeof request, .vector = near, .vector_len = kDimensions,
                              .dimension = kDimensions, .text = text, .text_len = strlen(text), .k = 3,
                              .has_alpha = 1, .alpha = 0.5};
  qe_query_result result = {.abi_size = sizeof result};
  if (failed("qe_query_filtered", handle,
             qe_query_filtered(handle, &request, &options, 0, &result, NULL)))
    goto done;
  printf("query \"%s\" near (%.1f, %.1f, %.1f, %.1f), in stock only, alpha 0.5:\n", text, near[0], near[1],
         near[2], near[3]);
  const qe_query_hit* hits = result.hits;
  int expected = result.hit_count > 0 && hits[0].doc_id_low == 2;
  for (uint64_t i = 0; i < result.hit_count; ++i) {
    const uint64_t id = hits[i].doc_id_low;
    const struct product* p = &kProducts[id - 1];
    printf("  %.3f  product %llu: %s (squared distance %.2f, BM25 %.2f)\n", hits[i].rank_score,
           (unsigned long long)id, p->description, hits[i].vector_value, hits[i].lexical_score);
    expected = expected && p->in_stock;
  }
  if (failed("qe_query_result_free", 0, qe_query_result_free(&result))) goto done;
  if (!expected) {
    fprintf(stderr, "expected the waterproof running jacket first, and only products in stock\n");
    goto done;
  }
  failure = 0;
done:
  if (handle != 0 && failed("qe_close", handle, qe_close(handle))) failure = 1;
  remove_scratch_directory(root);
  if (!failure) printf("ok\n");
  return failure;
}
