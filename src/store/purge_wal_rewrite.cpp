/*
 * Rebuilds the log from the compacted active segment and refuses to do so when a logged write
 * would be lost. reencode_active_rows_as_wal runs first and turns the rows into payload records;
 * rewrite_wal_after_purge then takes them, passes the old log's later mutations through
 * find_dropped_wal_mutation, replaces the file and stamps the rows. A record's sequence follows
 * from its position, so rows must not be added, removed or reordered between the two calls.
 */
#include "store/purge_wal_rewrite.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "segment/query_caches.h"
#include "store/namespace_seams.h"
#include "store/store.h"
#include "store/wal_replay.h"
#include "store/write_document.h"
#include "wal/wal_read.h"
#include "wal/wal_rewrite.h"

namespace qe {
namespace {

PurgeError store_failure(StoreError error) { return PurgeError::from_store(std::move(error)); }

PurgeError payload_failure(const WalMutationError& error) {
  return PurgeError::WalPayload{{std::make_shared<WalMutationError>(error)}};
}

// The row as the document a log record carries.
Result<DocumentRecord, StoreError> active_row_document(const ActiveSegment& active, uint64_t row) {
  // Each column is checked before it is indexed, because the row count alone does not show that
  // every column reaches this row.
  if (row >= active.revisions.rows() || row >= active.timestamps.rows() || row >= active.vectors.rows() ||
      row >= active.metadata.rows())
    return Err(StoreError::active_row_overflow());
  DocumentRecord record;
  record.id = active.ids[row];
  record.revision = active.revisions[row];
  const std::span<const float> vector = active.vectors.row(row);
  record.vector.assign(vector.begin(), vector.end());
  record.timestamp = active.timestamps[row];
  QE_TRY(std::optional<std::string_view> text, read_active_row_text(active, row));
  // Empty text is kept as present but empty, apart from a row with no text; for metadata below, an
  // empty value leaves the field unset.
  if (text) record.text = Bytes(text->begin(), text->end());
  QE_TRY(std::span<const uint8_t> metadata, active.metadata.row(row));
  if (!metadata.empty()) record.metadata = std::string(metadata.begin(), metadata.end());
  if (!active.attributes.empty()) {
    QE_TRY(std::vector<AttributeValue> attributes, read_active_row_attributes(active, row));
    record = set_document_attributes(std::move(record), std::move(attributes));
  }
  return record;
}

// Needs ids ascending by doc_id_number. In an unsorted list the search can miss an id, and the
// write of a purged document would then look like a lost one.
bool contains_id(std::span<const DocId> sorted, const DocId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id, [](const DocId& a, const DocId& b) {
    return doc_id_number(a) < doc_id_number(b);
  });
}

// Whether a sealed segment of the snapshot still holds a live row of `id`.
Result<bool, StoreError> sealed_live_row_exists(const StoreSnapshot& snapshot, const DocId& id) {
  if (!snapshot.segments) return false;
  for (const std::shared_ptr<SealedSegment>& segment : snapshot.segments->segments) {
    QE_TRY(std::vector<uint64_t> live, find_live_rows_by_document_ids(*segment, id));
    if (!live.empty()) return true;
  }
  return false;
}

}  // namespace

Result<ReencodedActiveRows, PurgeError> reencode_active_rows_as_wal(const ActiveSegment& active) {
  ReencodedActiveRows out;
  const uint64_t rows = active.row_count();
  out.records.reserve(rows + 1);
  out.deleted.assign(rows, 0);
  std::vector<DocId> deleted_ids;
  for (uint64_t row = 0; row < rows; ++row) {
    // Deleted rows are written as full documents too, so that record i belongs to row i. Three
    // rows with the middle one deleted give three documents, then one delete of its id, and the
    // flags 0, 1, 0.
    auto record = active_row_document(active, row);
    if (!record.ok()) return Err(store_failure(std::move(record).error()));
    auto payload = encode_wal_document_payload(record.value());
    if (!payload.ok()) return Err(payload_failure(payload.error()));
    out.records.push_back(WalPayloadRecord{kWalKindDocument, std::move(payload).value()});
    if (is_active_row_deleted(active, row)) {
      out.deleted[row] = 1;
      deleted_ids.push_back(active.ids[row]);
    }
  }
  if (!deleted_ids.empty()) {
    auto payload = encode_wal_delete_payload(deleted_ids);
    if (!payload.ok()) return Err(payload_failure(payload.error()));
    out.records.push_back(WalPayloadRecord{kWalKindDelete, std::move(payload).value()});
  }
  return out;
}

Result<std::optional<uint64_t>, PurgeError> find_dropped_wal_mutation(std::span<const SequencedWalMutation> mutations,
                                                                      std::span<const DocId> purged_ids,
                                                                      const ActiveSegment& active,
                                                                      const StoreSnapshot& snapshot) {
  // An id occurs in at most one active row.
  std::unordered_map<DocId, uint64_t, DocIdHash> revision_of;
  for (uint64_t row = 0; row < active.row_count(); ++row) {
    if (row >= active.revisions.rows()) return Err(store_failure(StoreError::active_row_overflow()));
    revision_of.emplace(active.ids[row], active.revisions[row]);
  }
  for (const SequencedWalMutation& entry : mutations) {
    const DocumentRecord* written = nullptr;
    if (const auto* upsert = std::get_if<WalUpsert>(&entry.mutation)) written = &upsert->document;
    if (const auto* member = std::get_if<WalBatchMember>(&entry.mutation)) written = &member->document;
    if (written != nullptr) {
      if (contains_id(purged_ids, written->id)) continue;
      const auto held = revision_of.find(written->id);
      // A later revision supersedes the logged one: with revision 5 in the row, logged writes of 3
      // and 5 are both covered, while a row at 4 leaves the write of 5 uncovered and its sequence
      // is returned.
      if (held != revision_of.end() && held->second >= written->revision) continue;
      return std::optional<uint64_t>(entry.seq);
    }
    const auto* deleted = std::get_if<WalDelete>(&entry.mutation);
    // Any other kind of mutation is reported without looking at its ids, even when they are
    // purged.
    if (deleted == nullptr) return std::optional<uint64_t>(entry.seq);
    for (const DocId& id : deleted->ids) {
      if (contains_id(purged_ids, id) || revision_of.count(id) != 0) continue;
      // The sealed segments are searched last, since this walks them one by one while the two
      // tests above are quick lookups. One id that is still live is enough to report the whole
      // delete.
      auto live = sealed_live_row_exists(snapshot, id);
      if (!live.ok()) return Err(store_failure(std::move(live).error()));
      if (live.value()) return std::optional<uint64_t>(entry.seq);
    }
  }
  return std::optional<uint64_t>();
}

Result<uint64_t, PurgeError> rewrite_wal_after_purge(Store& store, StoreFileSystem& fs, WalWriter& writer,
                                                     uint64_t absorbed, std::span<const DocId> purged_ids,
                                                     ActiveSegment& compacted, const ReencodedActiveRows& rows,
                                                     SyncMode file_sync, SyncMode directory_sync) {
  // 1. The new log follows the last durable record.
  const uint64_t durable = writer.durable_mirror.load(std::memory_order_acquire);
  // The largest value has no successor: base would wrap to 0.
  if (durable == std::numeric_limits<uint64_t>::max())
    return Err(store_failure(StoreError::active_row_overflow()));
  const uint64_t base = durable + 1;

  // 2. Records beyond the manifest must all be represented by what is kept.
  if (durable >= absorbed + 1) {
    // With durable 42 and absorbed 40, records 41 and 42 are checked here; with both at 40 the old
    // log is not read for this check.
    StoreSnapshotRef snapshot;
    {
      // The lock covers only the copying of the reference, not the file read below. The copy keeps
      // the snapshot alive for the check even if another one is published meanwhile.
      std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
      if (store.published_mutex.poisoned())
        return Err(store_failure(StoreError::synchronization("published snapshot")));
      snapshot = store.published;
    }
    if (!snapshot) return Err(store_failure(StoreError::closed()));
    const std::string wal_path = join_store_path(store.path, kWalFileName);
    auto loaded = read_and_scan_wal_file(fs, wal_path);
    if (!loaded.ok()) return Err(store_failure(StoreError::wal(loaded.error())));
    // A scan that stopped early may have left mutations unread. They could not be checked, and
    // replacing the file would lose them, so the rewrite is refused.
    if (loaded.value().status.end != WalScanEnd::Clean) return Err(store_failure(wal_scan_stop_error(loaded.value())));
    CommittedTransactions adopted;
    const NamespaceOpenSeams namespace_steps = namespace_open_seams();
    if (namespace_steps.collect_adopted_transactions) {
      auto collected = namespace_steps.collect_adopted_transactions(fs, store.path, loaded.value().records, absorbed);
      if (!collected.ok()) return Err(store_failure(std::move(collected).error()));
      adopted = std::move(collected).value();
    }
    auto mutations = collect_wal_mutations_after(loaded.value().records, absorbed, adopted);
    if (!mutations.ok()) return Err(store_failure(std::move(mutations).error()));
    QE_TRY(std::optional<uint64_t> dropped,
           find_dropped_wal_mutation(mutations.value(), purged_ids, compacted, *snapshot));
    // Refused before the log is replaced or a row is stamped, so both are still as they were.
    if (dropped) return Err(PurgeError::wal_rewrite_drop(*dropped));
  }

  // 3. The new log, renamed into place, the writer reopened on it.
  auto rewritten = rewrite_wal_file(writer, fs, store.path, file_sync, directory_sync, base, rows.records);
  if (!rewritten.ok()) return Err(store_failure(std::move(rewritten).error()));

  // 4. Each row carries the sequence of its record; deleted rows that of the
  //    trailing delete.
  const uint64_t count = compacted.row_count();
  // The trailing delete sits right after the last row's record. With base 41 and three rows, the
  // documents are 41 to 43 and the delete is 44; if the middle row is deleted it is stamped 44
  // instead of 42.
  const uint64_t delete_seq = base + count;
  for (uint64_t row = 0; row < count; ++row) {
    // A row past the end of the flags counts as live.
    const uint64_t seq = row < rows.deleted.size() && rows.deleted[row] != 0 ? delete_seq : base + row;
    auto stamped = compacted.log_seqs.set(row, seq);
    if (!stamped.ok()) return Err(store_failure(std::move(stamped).error()));
  }
  return durable;
}

}  // namespace qe
