/*
 * Maps fused hits back to stored rows and has snippets cut from them. The table is built once from
 * both legs and sorted by document id, and each hit is then looked up in it by binary search. The
 * attach step resolves every hit before any text is cut, so one unresolved hit means no snippets
 * at all. Interruptions come back as the outer error, row failures inside the returned step.
 */
#include "query/hybrid_snippets.h"

#include <algorithm>

#include "query/view_vector_search.h"
#include "store/write_document.h"
#include "sys/store_error.h"

namespace qe {
namespace {

// Sorting and searching must share this order. It ignores the row, so two rows of one document
// compare equal and a search key can leave its row empty.
bool by_document(const FusedCandidateRow& a, const FusedCandidateRow& b) { return a.doc_id < b.doc_id; }

}  // namespace

std::vector<FusedCandidateRow> build_fused_candidate_table(std::span<const GlobalVectorCandidate> vector,
                                                           std::span<const HybridTextHit> text,
                                                           const LexicalIndexView& view,
                                                           const StoreSnapshot& snapshot) {
  std::vector<FusedCandidateRow> table;
  // An upper bound, as rows without a version are skipped.
  table.reserve(vector.size() + text.size());
  for (const GlobalVectorCandidate& c : vector)
    if (c.version) table.push_back({c.version->doc_id, FusedHitRow{c.source, c.row, *c.version}});
  const auto segments = view_sealed_segments(snapshot);
  for (const HybridTextHit& h : text) {
    if (!h.version || h.source >= view.pins.size()) continue;
    const LexicalSourcePin& pin = view.pins[h.source];
    // Stays empty for a pin that is not sealed.
    std::optional<SegmentId> segment;
    if (pin.kind == LexicalSourcePin::kSealed) {
      // An index past the snapshot's segments drops the hit here; if fusion returned that
      // document, the lookup fails later unless the vector leg supplied a row.
      if (pin.segment_index >= segments.size()) continue;
      segment = segments[pin.segment_index]->meta.id;
    }
    table.push_back({h.version->doc_id, FusedHitRow{segment, h.row, *h.version}});
  }
  // Stable: a document both legs ranked resolves to the vector leg's row.
  std::stable_sort(table.begin(), table.end(), by_document);
  // Duplicates stay in the table. With ids 3, 7 (vector), 7 (text), a search for 7 stops at the
  // second entry, the vector row.
  return table;
}

Result<FusedHitRow, ResultMaterializationError> find_fused_hit_row(std::span<const FusedCandidateRow> table,
                                                                   std::span<const FusedHit> hits, uint64_t rank) {
  if (rank >= hits.size()) return Err(ResultMaterializationError::rank_outside(rank, hits.size()));
  const DocId& id = hits[rank].doc_id;
  const auto found = std::lower_bound(table.begin(), table.end(), FusedCandidateRow{id, {}}, by_document);
  // lower_bound gives the first id not less than the one sought, which may be a different
  // document, so equality is tested as well.
  if (found == table.end() || found->doc_id != id) return Err(ResultMaterializationError::fused_no_source(format_u128(doc_id_number(id))));
  return found->row;
}

Result<HybridSnippetStep, HybridQueryError> attach_hit_snippets(const ReadView& pinned,
                                                                std::span<const FusedCandidateRow> table,
                                                                std::span<const FusedHit> hits,
                                                                const Tokenizer& tokenizer,
                                                                std::span<const std::string> terms,
                                                                uint64_t window_length, const QueryControl* control) {
  QE_TRY_VOID(poll_hybrid_interruption(control));
  HybridSnippetStep step;
  // Parallel to hits: entry i is the row of rank i.
  std::vector<FusedHitRow> rows;
  rows.reserve(hits.size());
  for (uint64_t rank = 0; rank < hits.size(); ++rank) {
    auto row = find_fused_hit_row(table, hits, rank);
    if (!row.ok()) {
      step.snippets = Err(std::move(row).error());
      // Returned as a success whose snippets hold the error; the counters are still at their
      // defaults.
      return step;
    }
    rows.push_back(*row);
  }
  step.snippets = cut_fused_hit_snippets(pinned, rows, tokenizer, terms, window_length, control, step.counters);
  // An interruption seen here replaces the step, even one whose snippets were cut.
  QE_TRY_VOID(poll_hybrid_interruption(control));
  return step;
}

}  // namespace qe
