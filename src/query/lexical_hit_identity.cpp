/*
 * Maps a ranked hit back to the document id and revision stored for its row. The hit's source
 * number picks a pin, and the pin says whether the row lies in the pinned active segment or in a
 * sealed one.
 */
#include "query/lexical_hit_identity.h"

#include "store/store.h"

namespace qe {

namespace {

LexicalSearchError from_store(StoreError e) { return LexicalSearchError::from_query(QueryError::from_store(std::move(e))); }

}  // namespace

Result<DocumentVersion, LexicalSearchError> lexical_hit_identity(const LexicalIndexView& view, const ReadView& pinned,
                                                         const LexicalHit& hit) {
  if (hit.source >= view.pins.size()) return Err(from_store(StoreError::active_row_overflow()));
  const LexicalSourcePin pin = view.pins[hit.source];
  if (pin.kind == LexicalSourcePin::kActive) {
    const ActiveSegment& active = *pinned.active;
    // Ids and revisions are two arrays read with the same row, so both lengths are checked.
    if (hit.row >= active.ids.rows() || hit.row >= active.revisions.size())
      return Err(from_store(StoreError::active_row_overflow()));
    return DocumentVersion{active.ids[hit.row], active.revisions[hit.row]};
  }
  const auto* list = pinned.snapshot->segments.get();
  if (list == nullptr || pin.segment_index >= list->segments.size())
    return Err(from_store(StoreError::active_row_overflow()));
  SealedSegment& segment = *list->segments[pin.segment_index];
  auto region = read_document_versions_region(segment);
  if (!region.ok()) return Err(from_store(StoreError::segment(region.error())));
  // A sealed segment without a versions region is reported by its id, whereas a region lacking
  // just this row gives the row overflow error below.
  if (!region->has_value()) return Err(LexicalSearchError::segment_no_identity(segment.meta.id));
  auto version = document_version_at(*region, hit.row);
  if (!version.ok()) return Err(from_store(StoreError::segment(version.error())));
  if (!version->has_value()) return Err(from_store(StoreError::active_row_overflow()));
  return **version;
}

}  // namespace qe
