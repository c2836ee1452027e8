/*
 * Turns the summary of a vector, lexical or hybrid query into the common QueryContext. Each
 * builder starts from a default context and fills in what its kind of query has, so the remaining
 * fields keep their absent or zero values. The thread's quality-of-service class is read during
 * the call, so a builder must run on the thread that is to be recorded.
 */
#include "query/query_context.h"

#include "fts/tokenizer_config.h"

namespace qe {
namespace {

// Computed once, on the first call, and shared by all threads; initialization of a function-local
// static is thread-safe. The callers pass it to value_or, which evaluates its argument even when
// the summary has its own fingerprint.
uint64_t default_tokenizer_fingerprint() {
  static const uint64_t fingerprint = compute_tokenizer_fingerprint(builtin_tokenizer_config(0));
  return fingerprint;
}

}  // namespace

QueryContext build_vector_query_context(VectorQuerySummary summary) {
  QueryContext c;
  // The fingerprint is zeroed when there is no epoch, so that two absent values compare equal
  // whatever the summary held.
  c.embedding = OptionalFingerprint{summary.epoch_present, summary.epoch_present ? summary.embedding_fingerprint : 0};
  c.vector_plan.entries = std::move(summary.entries);
  c.vector_plan.worker_ids = std::move(summary.worker_ids);
  c.vector_plan.scanned_elements = summary.scanned_elements;
  c.vector_plan.scanned_bytes = summary.scanned_bytes;
  c.vector_plan.worker_count = summary.worker_count;
  c.vector_plan.graph_words = summary.graph_words;
  c.elapsed = summary.elapsed;
  c.qos = current_thread_qos();
  c.outcome = {summary.generation, summary.sequence, summary.k, summary.candidates};
  c.plan_flags = {summary.partial_rescore, summary.all_exact, summary.exact_fallback};
  return c;
}

QueryContext build_lexical_query_context(const LexicalDriverSummary& summary) {
  QueryContext c;
  c.tokenizer = OptionalFingerprint{true, summary.tokenizer_fingerprint.value_or(default_tokenizer_fingerprint())};
  for (size_t i = 0; i < 4; ++i) c.lexical_words[i] = summary.statistics[i];
  // The cache words follow the four statistics, at indexes 4 and 5.
  c.lexical_words[4] = summary.cache_words[0];
  c.lexical_words[5] = summary.cache_words[1];
  c.elapsed = summary.elapsed;
  c.qos = current_thread_qos();
  c.outcome = summary.outcome;
  return c;
}

QueryContext build_pooled_lexical_context(HybridContextValues values) {
  QueryContext c;
  c.rescore_summary = values.rescore_summary;
  c.embedding = values.embedding;
  c.tokenizer = OptionalFingerprint{true, values.tokenizer_fingerprint.value_or(default_tokenizer_fingerprint())};
  c.fusion = values.fusion;
  c.vector_plan = std::move(values.vector_plan);
  c.lexical_words = values.lexical_words;
  c.elapsed = values.elapsed;
  c.hybrid_words = std::move(values.hybrid_words);
  c.hybrid_option = values.hybrid_option;
  c.qos = current_thread_qos();
  c.outcome = values.outcome;
  c.plan_flags = values.plan_flags;
  c.plan_fourth = values.plan_fourth;
  return c;
}

}  // namespace qe
