/*
 * Turns ranked query hits into text windows by reading stored text through a pinned view and
 * handing it to the snippet cutter. Two entry points share the row readers. The lexical one finds
 * a row through the view's source pins and fails on the first hit that yields no window. The fused
 * one finds it by segment id or in the active segment, compares the row's identity with the one
 * the hit carries, and lets a snippet be absent. In both, output position i belongs to hit i, and
 * the text is a view into pinned storage, so the pinned view must outlive the call.
 */
#include "query/hit_snippets.h"

#include "fts/lexical_search_error.h"
#include "scan/query_error.h"
#include "segment/query_checksums.h"
#include "segment/stored_text_region.h"
#include "store/store.h"

namespace qe {

namespace {

LexicalSearchError from_store(StoreError e) { return LexicalSearchError::from_query(QueryError::from_store(std::move(e))); }

// Writes two lowercase digits per byte, high nibble first, so byte 0xA7 becomes "a7" and leading
// zeros are kept.
std::string hex_of(const DocId& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string describe(const DocumentVersion& v) {
  return "DocumentVersion { doc_id: " + hex_of(v.doc_id) + ", revision: " + std::to_string(v.revision) + " }";
}

// A sealed row's stored text: none when the row has none.
Result<std::optional<std::string_view>, StoreError> sealed_row_text(SealedSegment& segment, uint32_t row) {
  auto region = open_stored_text_for_query(segment);
  if (!region.ok()) return Err(StoreError::segment(region.error()));
  // A segment with no stored text region at all reads the same as a row without text, so callers
  // see one kind of absence.
  if (!region->has_value()) return std::optional<std::string_view>();
  const StoredTextRow text = read_stored_text_row(**region, row);
  if (text.status == StoredTextRow::Status::Text) return std::optional<std::string_view>(text.text);
  if (text.status == StoredTextRow::Status::NoText) return std::optional<std::string_view>();
  // Any status other than text or no text is an error, never an absent text.
  return Err(StoreError::active_row_overflow());
}

// The builtin stores the wrapped sum even when it reports overflow, so a counter must not be read
// as a total after this fails.
Result<void, ResultMaterializationError> count(uint64_t& counter, uint64_t by) {
  if (__builtin_add_overflow(counter, by, &counter))
    return Err(ResultMaterializationError(ResultMaterializationErrorVariants::CounterOverflow{}));
  return Ok{};
}

}  // namespace

Result<std::string_view, LexicalSearchError> read_hit_stored_text(const LexicalIndexView& view, const ReadView& pinned,
                                                                  uint32_t source, uint32_t row) {
  if (source >= view.pins.size()) return Err(from_store(StoreError::active_row_overflow()));
  const LexicalSourcePin pin = view.pins[source];
  if (pin.kind == LexicalSourcePin::kActive) {
    // An active row names no segment: a hit there without text, or past the
    // rows' identities, means the view and the pinned segment disagree.
    if (!pinned.active) return Err(from_store(StoreError::active_row_overflow()));
    const ActiveSegment& active = *pinned.active;
    auto text = read_active_row_text(active, row);
    if (!text.ok()) return Err(from_store(std::move(text).error()));
    // The text and both identity columns must cover the row: with 10 ids and 9 revisions, row 9 is
    // refused although it has an id.
    if (!text->has_value() || row >= active.ids.rows() || row >= active.revisions.size())
      return Err(from_store(StoreError::active_row_overflow()));
    return **text;
  }
  // A missing snapshot and a missing segment list both become null here and are refused by the
  // same test.
  const auto* list = pinned.snapshot ? pinned.snapshot->segments.get() : nullptr;
  if (list == nullptr || pin.segment_index >= list->segments.size())
    return Err(from_store(StoreError::active_row_overflow()));
  SealedSegment& segment = *list->segments[pin.segment_index];
  auto text = sealed_row_text(segment, row);
  if (!text.ok()) return Err(from_store(std::move(text).error()));
  if (!text->has_value()) return Err(LexicalSearchError::row_no_source_text(segment.meta.id, row));
  return **text;
}

Result<std::vector<SnippetRecord>, LexicalSearchError> collect_lexical_hit_snippets(
    const LexicalIndexView& view, const ReadView& pinned, std::span<const LexicalHit> hits, const Tokenizer& tokenizer,
    std::span<const std::string> terms, uint64_t window_length, const QueryControl* control) {
  std::vector<SnippetRecord> snippets;
  snippets.reserve(hits.size());
  for (const LexicalHit& hit : hits) {
    if (auto stop = poll_query_interruption(control))
      return Err(LexicalSearchError::from_query(QueryError::interrupted(*stop, false)));
    // hit.source indexes the pins of this very view, so hits ranked against another view would
    // resolve to the wrong rows.
    QE_TRY(const std::string_view text, read_hit_stored_text(view, pinned, hit.source, hit.row));
    std::optional<SnippetRecord> snippet = cut_snippet_window(tokenizer, text, terms, window_length);
    if (!snippet) return Err(LexicalSearchError::no_snippet_span(hit.source, hit.row));
    snippets.push_back(std::move(*snippet));
  }
  return snippets;
}

Result<std::vector<std::optional<SnippetRecord>>, ResultMaterializationError> cut_fused_hit_snippets(
    const ReadView& pinned, std::span<const FusedHitRow> hits, const Tokenizer& tokenizer,
    std::span<const std::string> terms, uint64_t window_length, const QueryControl* control,
    SnippetStepCounters& counters) {
  auto interrupted = [&]() -> std::optional<ResultMaterializationError> {
    if (auto stop = poll_query_interruption(control))
      return ResultMaterializationError::from_query(QueryError::interrupted(*stop, false));
    return std::nullopt;
  };
  std::vector<std::optional<SnippetRecord>> snippets;
  snippets.reserve(hits.size());
  for (const FusedHitRow& hit : hits) {
    if (auto stop = interrupted()) return Err(std::move(*stop));
    // Counted before the lookup, so a hit that then fails is included.
    QE_TRY_VOID(count(counters.rows_resolved, 1));
    std::optional<std::string_view> text;
    DocumentVersion found{};
    if (hit.segment) {
      const auto* list = pinned.snapshot ? pinned.snapshot->segments.get() : nullptr;
      SealedSegment* segment = nullptr;
      // The scan ends at the first segment with a matching id; without a list it does not run, and
      // the hit is reported as outside the snapshot.
      for (size_t i = 0; list != nullptr && i < list->segments.size() && segment == nullptr; ++i)
        if (list->segments[i]->meta.id == *hit.segment) segment = list->segments[i].get();
      if (segment == nullptr) return Err(ResultMaterializationError(ResultMaterializationErrorVariants::RowOutsideSnapshot{hit.row}));
      auto versions = read_document_versions_region(*segment);
      if (!versions.ok()) return Err(ResultMaterializationError::from_store(StoreError::segment(versions.error())));
      if (!versions->has_value()) return Err(ResultMaterializationError(ResultMaterializationErrorVariants::RowNoIdentity{hit.row}));
      auto version = document_version_at(**versions, hit.row);
      if (!version.ok()) return Err(ResultMaterializationError::from_store(StoreError::segment(version.error())));
      if (!version->has_value()) return Err(ResultMaterializationError(ResultMaterializationErrorVariants::RowNoIdentity{hit.row}));
      found = **version;
      auto row_text = sealed_row_text(*segment, hit.row);
      if (!row_text.ok()) return Err(ResultMaterializationError::from_store(std::move(row_text).error()));
      text = *row_text;
    } else {
      const ActiveSegment* active = pinned.active.get();
      if (active == nullptr || hit.row >= active->ids.rows() || hit.row >= active->revisions.size())
        return Err(ResultMaterializationError(ResultMaterializationErrorVariants::RowOutsideSnapshot{hit.row}));
      found = DocumentVersion{active->ids[hit.row], active->revisions[hit.row]};
      auto row_text = read_active_row_text(*active, hit.row);
      if (!row_text.ok()) return Err(ResultMaterializationError::from_store(std::move(row_text).error()));
      text = *row_text;
    }
    // The comparison comes before the test for absent text, so a hit with the wrong identity ends
    // the step even when its row has no text.
    if (found != hit.expected)
      return Err(ResultMaterializationError::row_mismatch(hit.row, describe(hit.expected), describe(found)));
    if (!text) {  // no stored text: an absent snippet
      // The empty entry keeps later snippets aligned with their hits.
      snippets.emplace_back();
      continue;
    }
    QE_TRY_VOID(count(counters.texts_copied, 1));
    // Counts the whole text, not the window, and does so even if no term matches. From zero, texts
    // of 10 and 25 bytes plus one row without text give 3 rows, 2 texts and 35 bytes.
    QE_TRY_VOID(count(counters.bytes_copied, text->size()));
    if (auto stop = interrupted()) return Err(std::move(*stop));
    snippets.push_back(cut_snippet_window(tokenizer, *text, terms, window_length));
  }
  // Catches a stop raised during the last cut, and is the only poll when there are no hits.
  if (auto stop = interrupted()) return Err(std::move(*stop));
  return snippets;
}

}  // namespace qe
