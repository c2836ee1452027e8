/*
 * Resolves a batch of document ids against one pinned view, so the answers in a batch share a
 * generation. Each id goes first to the active segment and then to the view's sealed segments. An
 * unknown id yields an empty entry that keeps its place, and an error discards the whole batch.
 */
#include "query/get_documents.h"

#include <new>
#include <utility>

#include "segment/query_caches.h"
#include "store/read_view.h"
#include "store/store.h"
#include "store/write_document.h"

namespace qe {

Result<GetOutcome, StoreError> get_documents(Store& store, std::span<const DocId> ids, uint8_t include) {
  QE_TRY(ReadView view, pin_read_view(store));
  GetOutcome out;
  out.generation = view.generation;
  try {
    out.entries.reserve(ids.size());
  } catch (const std::bad_alloc&) {
    return Err(read_allocation_failed("get documents", ids.size() * sizeof(std::optional<StoredDocument>)));
  }
  const ActiveSegment& active = *view.active;
  const SnapshotSegmentList* list = view.snapshot->segments.get();
  for (const DocId& id : ids) {
    std::optional<StoredDocument> found;
    // The id index alone does not make a row readable: its number must also lie within both the
    // revision and timestamp columns, and the row must not be deleted.
    if (auto row = active.ids.find(id);
        row && *row < active.revisions.rows() && *row < active.timestamps.rows() && !is_active_row_deleted(active, *row)) {
      QE_TRY(StoredDocument doc, read_document_for_get(active, *row, include));
      found = std::move(doc);
    }
    if (list != nullptr) {
      for (const auto& segment : list->segments) {
        if (!segment) continue;
        QE_TRY(std::vector<uint64_t> rows, find_live_rows_by_document_ids(*segment, id));
        if (rows.empty()) continue;
        if (found || rows.size() > 1) return Err(StoreError::duplicate_live_document(doc_id_number(id)));
        QE_TRY(StoredDocument doc, read_sealed_document_for_get(*segment, rows.front(), include));
        found = std::move(doc);
      }
    }
    out.entries.push_back(std::move(found));
  }
  release_read_view_pin(view);
  return out;
}

}  // namespace qe
