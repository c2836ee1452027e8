/*
 * Finishes a vector leg: derives its flags and plan words from the tally, reports them in a query
 * context and hands the tally's lists to the outcome. The order matters. The flags must be set
 * before the summary reads them, and the lists are moved out only after the context is built,
 * because the summary is filled from them.
 */
#include "query/vector_leg_completion.h"

#include <algorithm>
#include <utility>

#include "query/query_context.h"

namespace qe {

void complete_vector_leg_outcome(VectorLegOutcome& out, VectorLegTally tally) {
  out.partial_rescore = std::any_of(tally.entries.begin(), tally.entries.end(),
                                    [](const SegmentPlanEntry& e) { return e.partial_rescore != 0; });
  // True for an empty list: a leg without candidates reports all_exact, just as one without
  // entries reports no partial rescore.
  out.all_exact = std::all_of(tally.candidates.begin(), tally.candidates.end(),
                              [](const GlobalVectorCandidate& c) { return c.exact; });
  out.words[kScannedElementsWord] = tally.scanned_elements;
  out.words[kScannedBytesWord] = tally.scanned_bytes;
  out.words[kWorkerThreadsWord] = tally.worker_ids.size();
  // The graph words fill consecutive slots, so graph word 3 lands at kGraphTraversalsWord + 3;
  // out.words must reach that far for all seven.
  for (size_t i = 0; i < tally.graph_words.size(); ++i) out.words[kGraphTraversalsWord + i] = tally.graph_words[i];

  VectorQuerySummary summary;
  summary.epoch_present = out.epoch.has_value();
  // A fingerprint of 0 is also what a missing epoch gives; epoch_present tells the two apart.
  summary.embedding_fingerprint = out.epoch ? out.epoch->embedding : 0;
  summary.tokenizer_fingerprint = out.epoch ? out.epoch->tokenizer : 0;
  summary.entries = tally.entries;
  summary.worker_ids = tally.worker_ids;
  summary.scanned_elements = tally.scanned_elements;
  summary.scanned_bytes = tally.scanned_bytes;
  summary.worker_count = tally.worker_ids.size();
  summary.elapsed = out.elapsed;
  summary.generation = out.generation;
  summary.sequence = out.sequence;
  summary.k = out.k;
  summary.candidates = tally.candidates.size();
  summary.graph_words = tally.graph_words;
  summary.partial_rescore = out.partial_rescore ? 1 : 0;
  summary.all_exact = out.all_exact ? 1 : 0;
  summary.exact_fallback = out.exact_fallback ? 1 : 0;
  out.context = build_vector_query_context(std::move(summary));
  out.candidates = std::move(tally.candidates);
  out.entries = std::move(tally.entries);
  out.worker_ids = std::move(tally.worker_ids);
}

}  // namespace qe
