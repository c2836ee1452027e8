/*
 * Turns one participant's documents, deletes and predicate into log records, an active segment, a
 * manifest and a snapshot. Documents are checked first and then applied in order to one working
 * copy, which later steps read in place of the active segment. Deletes come after the documents,
 * so a predicate judges what the batch has just written. Ids whose sealed rows are superseded or
 * deleted gather in one retire list, and the sealed segments are rewritten once for that list. The
 * manifest comes last because it needs the final generation.
 */
#include "store/batch_staging.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "store/active_lexical_map.h"
#include "store/active_segment_append.h"
#include "store/active_segment_copy.h"
#include "store/prepared_batch.h"
#include "store/seal.h"
#include "store/sealed_mutation.h"
#include "store/store.h"
#include "store/upsert.h"
#include "wal/wal_mutation_error.h"

namespace qe {
namespace {

// Generations are refused at this value and the sequence seed stays at it, so neither wraps to 0.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

IngestError store_failure(StoreError error) { return IngestError::from_store(std::move(error)); }

// Carries a store-layer result into the ingest error type, so QE_TRY can pass it on from functions
// that return IngestError.
template <class T>
Result<T, IngestError> lift(Result<T, StoreError> result) {
  if (!result.ok()) return Err(store_failure(std::move(result).error()));
  return std::move(result).value();
}

// A failed predicate check or selection names the store directory.
IngestError predicate_failure(const Store& store, const std::string& message) {
  return store_failure(StoreError::io(store.path, IoError::with_text(IoErrorKind::InvalidData, message)));
}

// Gives 8 for 7, and GenerationOverflow at the largest value.
Result<uint64_t, IngestError> next_generation(uint64_t generation) {
  if (generation == kU64Max) return Err(store_failure(StoreError::unit(StoreError::Variant::GenerationOverflow)));
  return generation + 1;
}

// Without sealed segments or ids the answer is an empty list and no lookup is made.
Result<std::vector<SealedRowMatch>, IngestError> sealed_rows_of(const StoreSnapshot& snapshot,
                                                                 const std::vector<DocId>& ids) {
  if (!snapshot.segments || ids.empty()) return std::vector<SealedRowMatch>{};
  return lift(find_sealed_rows_for_ids(*snapshot.segments, ids));
}

}  // namespace

Result<StagedParticipantWrites, IngestError> stage_participant_batch_writes(
    Store& store, ParticipantBatchWrites writes, const ActiveSegmentRef& active, uint64_t generation,
    const StoreSnapshot& snapshot, uint64_t durable_seq) {
  std::vector<WriteDocument>& documents = writes.documents;
  StagedParticipantWrites staged;
  staged.staged_generation = generation;

  // 1, 2. Documents and their conditions.
  QE_TRY_VOID(check_unit_norms(store, documents));
  for (const WriteDocument& doc : documents) QE_TRY_VOID(validate_documents_against_schema(store.schema, doc));
  // Conditions are judged against the state before the batch, since no document has been applied
  // yet.
  QE_TRY_VOID(check_revision_conditions(*active, snapshot, documents, 0));

  // 3. Every sealed row of the written ids.
  std::vector<DocId> written_ids;
  for (const WriteDocument& doc : documents) written_ids.push_back(doc.doc_id());
  QE_TRY(std::vector<SealedRowMatch> matches, sealed_rows_of(snapshot, written_ids));
  std::unordered_map<DocId, std::vector<const SealedRowMatch*>, DocIdHash> matches_of;
  // The map points into `matches`, which must not grow or be reassigned while the documents are
  // processed.
  for (const SealedRowMatch& match : matches) matches_of[match.version.doc_id].push_back(&match);

  // 4. Upserts against the batch working segment.
  std::shared_ptr<ActiveSegment> working;
  // The vector keeps the order in which ids were first retired; the set keeps each id in it once.
  std::vector<DocId> retire;
  std::unordered_set<DocId, DocIdHash> retire_set;
  const Tokenizer* tokenizer = store.tokenizer ? &*store.tokenizer : nullptr;
  if (!documents.empty()) {
    PreparedBatch prepared(documents, documents.front().dims(), active_tokenizer(tokenizer));
    // New rows' postings go into the map term by term (see upsert).
    std::optional<LexicalAppendBatch> text_batch;
    for (uint64_t i = 0; i < documents.size(); ++i) {
      const WriteDocument& doc = documents[i];
      auto sealed = matches_of.find(doc.doc_id());
      std::span<const SealedRowMatch* const> sealed_span;
      if (sealed != matches_of.end()) sealed_span = sealed->second;
      // Once a working copy exists it is searched instead of the active segment, so a later
      // document sees earlier ones of the same batch. A new id given at revision 3 and then 4 is
      // appended first and replaced in place second, with a record for each.
      const VersionForWrite current =
          current_version_for_write(working ? *working : *active, sealed_span, doc.doc_id(), snapshot.absorbed_seq);
      // An equal revision is a repeat: it writes no row and no record. If every document is one,
      // the documents leave the generation as it was. A lower revision fails the whole batch.
      if (current.exists && doc.revision() == current.revision) continue;
      if (current.exists && doc.revision() < current.revision)
        return Err(IngestError::stale_revision(doc_id_number(doc.doc_id()), doc.revision(), current.revision));
      if (!working) {
        // The store's dimension holds across seals and declared epochs, as
        // for any write: an emptied active segment does not reset it.
        QE_TRY_VOID(check_store_vector_dimension(store_vector_dimension(store, *active, snapshot), doc));
        // Room is reserved from this document on: if the first two of five were skipped, for
        // three. This happens once, so the batch's later documents share the copy.
        QE_TRY(working, reserve_active_working_copy(*active, doc.dims(),
                                                    std::span<const WriteDocument>(documents).subspan(i),
                                                    store.accountant));
        if (worth_a_text_batch(documents.size())) text_batch.emplace(working->lexical_map);
      }
      prepared.wait_for(i);
      uint64_t row = 0;
      if (current.active_row) {
        row = *current.active_row;
        // A replacement changes the lexical map directly, so postings still waiting in the batch
        // must go in first; they may belong to the very row being replaced.
        if (text_batch) QE_TRY_VOID(flush_active_text_batch(*text_batch));
        QE_TRY_VOID(replace_active_document(*working, row, doc, store.accountant, tokenizer, prepared.code(i)));
      } else {
        // Held in a local because the append takes a pointer to it. With no prepared text the
        // append gets null and groups the text itself.
        const std::optional<GroupedFieldText> text = prepared.text(i);
        QE_TRY(row, append_active_document(*working, doc, store.accountant, tokenizer, prepared.code(i),
                                           text ? &*text : nullptr, text_batch ? &*text_batch : nullptr));
      }
      QE_TRY(WalPayloadRecord record, encode_write_record(doc));
      staged.records.push_back(StagedWalRecord{std::move(record), {row}});
      // Only ids with sealed rows need retiring here; an id found only in the active segment was
      // replaced in place.
      if (sealed != matches_of.end() && retire_set.insert(doc.doc_id()).second) retire.push_back(doc.doc_id());
    }
    // Postings of the last appended rows must reach the map before the copy is cloned or searched
    // below.
    if (text_batch) QE_TRY_VOID(flush_active_text_batch(*text_batch));
  }

  // 5. Nothing written: the working segment is a plain copy.
  if (staged.records.empty()) {
    // From here on `working` is set in either case, so the delete steps can dereference it.
    QE_TRY(ClonedActiveSegment cloned, lift(clone_active_segment_accounted(*active, {}, store.accountant)));
    working = std::move(cloned.copy);
  } else {
    // One step for the documents together, however many there are. From generation 7, three
    // documents and two deletes give 8 here and 9 after the delete record.
    QE_TRY(staged.staged_generation, next_generation(staged.staged_generation));
  }

  // 6. Explicit deletes, then what the predicate matches.
  std::vector<DocId> deletes = writes.delete_ids;
  if (writes.predicate) {
    const StagedPredicateDelete& predicate = *writes.predicate;
    auto checked = predicate.check_columns(store.schema);
    if (!checked.ok()) return Err(predicate_failure(store, checked.error()));
    // The explicit deletes are marked in a throwaway clone, so the predicate's search of the
    // active rows passes over them. The real marking happens once, in step 7.
    QE_TRY(ClonedActiveSegment temporary,
           lift(clone_active_segment_accounted(*working, writes.delete_ids, store.accountant)));
    // The snapshot predates the batch, so a sealed match is dropped when the batch rewrote that
    // id. If sealed id 9 matches but its new version does not, id 9 survives; if the new version
    // matches, the search of the clone finds it.
    auto sealed_matches = predicate.select(&snapshot, nullptr);
    if (!sealed_matches.ok()) return Err(predicate_failure(store, sealed_matches.error()));
    const std::unordered_set<DocId, DocIdHash> explicit_ids(writes.delete_ids.begin(), writes.delete_ids.end());
    for (const DocId& id : sealed_matches.value())
      if (retire_set.count(id) == 0 && explicit_ids.count(id) == 0) deletes.push_back(id);
    auto copy_matches = predicate.select(nullptr, temporary.copy.get());
    if (!copy_matches.ok()) return Err(predicate_failure(store, copy_matches.error()));
    deletes.insert(deletes.end(), copy_matches.value().begin(), copy_matches.value().end());
  }

  // 7. One delete record for the sorted, unique list.
  std::sort(deletes.begin(), deletes.end(),
            [](const DocId& a, const DocId& b) { return doc_id_number(a) < doc_id_number(b); });
  // Removing duplicates relies on the sort, which brings equal ids together: 7, 3, 7 becomes 3, 7.
  deletes.erase(std::unique(deletes.begin(), deletes.end()), deletes.end());
  if (!deletes.empty()) {
    // Cloned from the working copy, not the active segment, so the batch's own rows are kept and
    // can be deleted too.
    QE_TRY(ClonedActiveSegment cloned, lift(clone_active_segment_accounted(*working, deletes, store.accountant)));
    working = std::move(cloned.copy);
    auto payload = encode_wal_delete_payload(deletes);
    if (!payload.ok())
      return Err(IngestError::WalMutation{{std::make_shared<WalMutationError>(payload.error())}});
    staged.records.push_back(
        StagedWalRecord{WalPayloadRecord{kWalKindDelete, std::move(payload).value()}, std::move(cloned.affected_rows)});
    QE_TRY(staged.staged_generation, next_generation(staged.staged_generation));
    // Deleted ids join without a check for sealed rows; the lookup in step 8 finds which have any.
    for (const DocId& id : deletes)
      if (retire_set.insert(id).second) retire.push_back(id);
  }

  // 8. Sealed segments holding live rows of retired ids, fully synced.
  std::optional<SealedMutation> mutation;
  if (!retire.empty()) {
    // Looked up afresh because `matches` covers only the written ids, while the retire list now
    // holds deleted ones as well.
    QE_TRY(std::vector<SealedRowMatch> retired_rows, sealed_rows_of(snapshot, retire));
    // The seed is one past the durable sequence, 41 for 40, and stays at the maximum instead of
    // wrapping.
    const uint64_t seed = durable_seq == kU64Max ? kU64Max : durable_seq + 1;
    QE_TRY(mutation, lift(rewrite_sealed_segments_for_mutation(
                         *store.file_system, store.path, snapshot, retired_rows, retire, durable_seq,
                         staged.staged_generation, seed, SegmentSyncModes{SyncMode::Full, SyncMode::Full},
                         store.accountant)));
  }

  // 9, 10. The next manifest and its snapshot.
  if (mutation) {
    StagedMutationManifest taken = take_staged_manifest_from_mutation(std::move(*mutation));
    staged.manifest = std::move(taken.manifest);
    staged.prepared_ids = std::move(taken.prepared_ids);
  } else {
    QE_TRY(staged.manifest, lift(load_manifest_for_seal(*store.file_system, store.path, durable_seq,
                                                        staged.staged_generation, store.schema)));
  }
  // Set for both branches, so the manifest carries the generation reached after documents and
  // deletes.
  staged.manifest.generation = staged.staged_generation;
  staged.manifest.epochs = collect_manifest_epoch_entries(store, staged.manifest.epochs);
  // The segments are mapped from the finished manifest, and the snapshot is built from that same
  // manifest, so the two agree.
  QE_TRY(SnapshotContents contents,
         lift(map_segment_into_snapshot(*store.file_system, store.path, staged.manifest, store.accountant)));
  staged.snapshot = store_snapshot_from_contents(staged.manifest, std::move(contents));

  // 11. The working segment becomes the staged active segment.
  staged.active = std::move(working);
  return staged;
}

}  // namespace qe
