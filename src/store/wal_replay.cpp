/*
 * Rebuilds an active segment from the write-ahead log when a store opens. The log is read and
 * scanned, its mutations past the absorbed sequence are gathered into documents and operations,
 * and these are applied in log order to one segment reserved up front. Rows, revisions and log
 * sequences are settled first; the lexical map is built afterwards from the result. Errors raised
 * by the shared write-path helpers are translated into store errors, most of them tagged with the
 * sequence and kind of a log record. Mutations of sealed segments are not carried out here but
 * queued in the outcome for the caller.
 */
#include "store/wal_replay.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <variant>

#include "store/active_lexical_map.h"
#include "store/active_segment_append.h"
#include "store/bit4_batch_encode.h"
#include "store/namespace_seams.h"
#include "store/upsert.h"
#include "store/write_document.h"
#include "wal/wal_errors.h"
#include "wal/wal_recovery.h"

namespace qe {
namespace {

// One applied mutation: an upsert of documents[document] or a delete of ids.
struct ReplayOperation {
  // Besides error reports, the sequence is stored per touched row and decides which operations
  // count after an adopted transaction.
  uint64_t seq = 0;
  // The record's kind, carried only so that a failure can name it.
  uint16_t op = 0;
  // An index rather than a pointer, because the documents vector may reallocate while it is still
  // being filled.
  std::optional<size_t> document;
  std::vector<DocId> ids;
};

// Documents sit in their own contiguous vector so that they can be reserved and encoded as one
// batch; the operations keep the log order across upserts and deletes.
struct GatheredReplay {
  std::vector<WriteDocument> documents;
  std::vector<ReplayOperation> operations;
  // Sum of the id counts of the deletes, repeated ids included, kept for its overflow check.
  uint64_t delete_ids = 0;
};

// Yields one operation per mutation, in order, and stops at the first that fails. An upsert, a
// delete and another upsert give three operations but two documents, with document indexes 0, none
// and 1.
Result<GatheredReplay, StoreError> convert_mutations(std::vector<SequencedWalMutation> mutations,
                                                     const Schema& schema) {
  GatheredReplay gathered;
  for (SequencedWalMutation& entry : mutations) {
    ReplayOperation operation{entry.seq, entry.kind, std::nullopt, {}};
    DocumentRecord* record = nullptr;
    if (auto* upsert = std::get_if<WalUpsert>(&entry.mutation)) record = &upsert->document;
    if (auto* member = std::get_if<WalBatchMember>(&entry.mutation)) record = &member->document;
    // A batch member is replayed like a single upsert; from here on the two differ only in the
    // recorded kind.
    if (record != nullptr) {
      WriteDocument document;
      document.record = std::move(*record);
      // Every document is checked before any row is built, so a schema conflict late in the log
      // ends the replay before a segment is reserved.
      auto valid = validate_documents_against_schema(schema, document);
      if (!valid.ok()) return Err(map_replay_append_error_to_store_error(valid.error(), entry.seq, entry.kind));
      // Taken before the push, when the size equals the position the document is about to get.
      operation.document = gathered.documents.size();
      gathered.documents.push_back(std::move(document));
    } else if (auto* deleted = std::get_if<WalDelete>(&entry.mutation)) {
      if (__builtin_add_overflow(gathered.delete_ids, deleted->ids.size(), &gathered.delete_ids))
        return Err(StoreError::active_row_overflow());
      operation.ids = std::move(deleted->ids);
    } else {
      return Err(StoreError::unsupported_wal_mutation(entry.seq, entry.kind));
    }
    gathered.operations.push_back(std::move(operation));
  }
  return gathered;
}

// The latest adopted binding (greatest last prepared sequence, then the
// greater transaction id) and the mutations gathered after its range. Every
// adopted record lies past the absorbed sequence, so those mutations are
// the gathered operations past the binding's last sequence (one each).
Result<uint64_t, StoreError> generation_after_adopted(std::span<const ReplayOperation> operations,
                                                      const CommittedTransactions& adopted) {
  // The caller must pass a non-empty map: with no binding this stays null and is dereferenced
  // below.
  const TransactionBinding* latest = nullptr;
  for (const auto& [id, binding] : adopted)
    if (latest == nullptr || binding.last_prepared_sequence > latest->last_prepared_sequence ||
        (binding.last_prepared_sequence == latest->last_prepared_sequence &&
         binding.transaction_id > latest->transaction_id))
      latest = &binding;
  // With a last prepared sequence of 12 and operations at 11, 12, 13 and 15, two come after; a
  // staged generation of 40 then gives 42.
  const auto after = static_cast<uint64_t>(std::count_if(
      operations.begin(), operations.end(),
      [&](const ReplayOperation& operation) { return operation.seq > latest->last_prepared_sequence; }));
  uint64_t generation = 0;
  if (__builtin_add_overflow(latest->staged_manifest_generation, after, &generation))
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  return generation;
}

}  // namespace

// Meant for a scan that did not end clean. A header error is the most specific cause and goes
// first, then the recorded stop; without either the log is reported as missing.
StoreError wal_scan_stop_error(const LoadedWal& wal) {
  if (wal.status.end == WalScanEnd::InvalidHeader && wal.status.header_error)
    return StoreError::wal_recovery(WalRecoveryError::header(*wal.status.header_error));
  auto stop = wal.status.stop();
  if (!stop) return StoreError::wal_recovery(WalRecoveryError::missing());
  return StoreError::wal_recovery(WalRecoveryError::stopped(wal.status.end, *stop));
}

// A wrapped store error passes through unchanged, without the sequence and kind. A mutation error
// that has no source, like any type not listed, ends as an unsupported mutation.
StoreError map_replay_append_error_to_store_error(const IngestError& error, uint64_t seq, uint16_t op) {
  using E = IngestError;
  if (const auto* store = error.as<E::Store>()) return store->error;
  if (const EpochIdentityMismatch* mismatch = error.epoch_identity_mismatch())
    return StoreError::epoch_mismatch(*mismatch);
  if (error.is<E::EpochRequired>()) return StoreError::unit(StoreError::Variant::EpochUndeclared);
  if (error.is<E::UnstampedDeclaration>()) return StoreError::unit(StoreError::Variant::EpochUnstamped);
  if (const auto* stale = error.as<E::StaleRevision>())
    return StoreError::wal_revision_order(seq, stale->document, stale->current_revision, stale->revision);
  if (const auto* vector = error.as<E::Vector>()) return StoreError::wal_vector(seq, make_text_error(vector->detail));
  if (const auto* text = error.as<E::Text>())
    return StoreError::wal_mutation(seq, op, make_text_error("WAL lexical replay failed: " + text->detail));
  if (const auto* tokenizer = error.as<E::Tokenizer>())
    return StoreError::wal_mutation(seq, op, make_text_error("WAL lexical replay failed: " + tokenizer->detail));
  if (const auto* columns = error.as<E::Columns>())
    return StoreError::wal_mutation(seq, op, make_text_error("WAL column replay failed: " + columns->detail));
  if (const auto* mutation = error.as<E::WalMutation>(); mutation && mutation->source)
    return StoreError::wal_mutation(seq, op, mutation->source);
  return StoreError::unsupported_wal_mutation(seq, op);
}

Result<LogReplayOutcome, StoreError> replay_wal_into_active_segment(
    StoreFileSystem& fs, std::string_view wal_path, uint64_t start_generation, uint64_t absorbed_seq,
    const std::shared_ptr<MemoryAccountant>& accountant, const Schema& schema, const Tokenizer& tokenizer,
    std::optional<std::string_view> adopting_store_directory) {
  LogReplayOutcome outcome;
  // Set before any early return, so a missing or empty log yields a usable empty segment at the
  // start generation.
  outcome.active = new_empty_active_segment();
  outcome.generation = start_generation;

  // 1. A missing or empty log: an empty segment and a new log at open.
  auto length = fs.file_len(wal_path);
  if (!length.ok()) {
    if (length.error().kind() == IoErrorKind::NotFound) return outcome;
    return Err(StoreError::wal(WalReadError::io(length.error())));
  }
  if (length.value() == 0) return outcome;

  // 2. The whole log, which must scan clean.
  auto loaded = read_and_scan_wal_file(fs, wal_path);
  if (!loaded.ok()) return Err(StoreError::wal(loaded.error()));
  // Any other end refuses the whole log; the readable records before the stop are not applied.
  if (loaded.value().status.end != WalScanEnd::Clean) return Err(wal_scan_stop_error(loaded.value()));

  // 3, 4. The mutations after the absorbed sequence, with complete batches
  //       only; transaction-bound groups only of the namespace transactions
  //       the store adopted.
  CommittedTransactions adopted;
  const NamespaceOpenSeams namespace_steps = namespace_open_seams();
  // Without a directory or the hook, the adopted set stays empty and the generation comes from
  // counting operations alone.
  if (adopting_store_directory && namespace_steps.collect_adopted_transactions) {
    QE_TRY(adopted, namespace_steps.collect_adopted_transactions(fs, *adopting_store_directory,
                                                                  loaded.value().records, absorbed_seq));
  }
  QE_TRY(std::vector<SequencedWalMutation> mutations,
         collect_wal_mutations_after(loaded.value().records, absorbed_seq, adopted));
  QE_TRY(GatheredReplay gathered, convert_mutations(std::move(mutations), schema));

  // Application: one reservation for every document, their codes encoded
  // ahead on a few threads when there are many.
  std::shared_ptr<ActiveSegment> segment = new_empty_active_segment();
  Bit4BatchCodes prepared;
  if (!gathered.documents.empty()) {
    // The reservation covers all documents at once, so its failure is charged to the first
    // operation, even when that is a delete.
    const ReplayOperation& first = gathered.operations.front();
    auto reserved = reserve_active_working_copy(*segment, gathered.documents.front().dims(), gathered.documents,
                                                accountant);
    if (!reserved.ok())
      return Err(map_replay_append_error_to_store_error(reserved.error(), first.seq, first.op));
    segment = std::move(reserved).value();
    // Codes are looked up later by the same index as the documents, so the vector must not be
    // reordered in between.
    prepared = encode_bit4_batch(gathered.documents, gathered.documents.front().dims());
  }
  // Must follow the reservation, which replaces the segment object; a log of deletes alone keeps
  // the empty one and gets the accountant here too.
  segment->use_accountant(accountant);

  // A delete leaves its entry in place, so the old row's revision still binds. After id 7 at
  // revision 3 is deleted, an upsert at revision 3 fails, while revision 4 reuses the row.
  std::unordered_map<DocId, uint64_t, DocIdHash> rows;  // never shrinks
  uint64_t generation = start_generation;
  for (const ReplayOperation& operation : gathered.operations) {
    // Tested before the increment, which would wrap to zero. An operation counts once however many
    // ids it holds: from 10, two upserts and a delete of five ids reach 13.
    if (generation == std::numeric_limits<uint64_t>::max())
      return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
    ++generation;
    if (operation.document) {
      const WriteDocument& document = gathered.documents[*operation.document];
      const PreparedBit4Code* code = prepared.code(*operation.document);
      uint64_t row = 0;
      auto found = rows.find(document.doc_id());
      if (found != rows.end()) {
        row = found->second;
        const uint64_t current = segment->revisions[row];
        // Equality is refused as well, so the revisions replayed into a row strictly increase.
        if (current >= document.revision())
          return Err(StoreError::wal_revision_order(operation.seq, doc_id_number(document.doc_id()), current,
                                                    document.revision()));
        auto replaced = replace_active_row(*segment, row, document, code);
        if (!replaced.ok())
          return Err(map_replay_append_error_to_store_error(replaced.error(), operation.seq, operation.op));
      } else {
        auto appended = append_active_row(*segment, document, code);
        if (!appended.ok())
          return Err(map_replay_append_error_to_store_error(appended.error(), operation.seq, operation.op));
        row = appended.value();
        rows.emplace(document.doc_id(), row);
      }
      QE_TRY_VOID(segment->log_seqs.set(row, operation.seq));
      // Queued for replacements too, so an id upserted twice appears twice, in log order, each
      // time with its own revision.
      outcome.pending_sealed_deletes.push_back({document.doc_id(), document.revision()});
    } else {
      for (const DocId& id : operation.ids) {
        auto found = rows.find(id);
        // The id has no row from this log, so only the sealed queue below concerns it.
        if (found == rows.end()) continue;
        const uint64_t row = found->second;
        if (row > std::numeric_limits<uint32_t>::max() || row >= segment->log_seqs.rows())
          return Err(StoreError::active_row_overflow());
        QE_TRY(bool marked, segment->deleted_rows.mark(row));
        (void)marked;
        // Written whatever the mark returned, so the row carries the sequence of the last
        // operation that touched it.
        QE_TRY_VOID(segment->log_seqs.set(row, operation.seq));
      }
      // Covers every id, including those skipped above, since a sealed segment may still hold
      // them. The empty revision tells a delete from an upsert's entry.
      for (const DocId& id : operation.ids) outcome.pending_sealed_deletes.push_back({id, std::nullopt});
    }
  }
  // The lexical map once, from the rows' final text.
  if (!gathered.operations.empty()) {
    // Building the map after the loop avoids indexing text that a later upsert replaced; a failure
    // belongs to no single record and is reported under the last one.
    const ReplayOperation& last = gathered.operations.back();
    auto rebuilt = rebuild_active_lexical_map(*segment, tokenizer);
    if (!rebuilt.ok()) return Err(map_replay_append_error_to_store_error(rebuilt.error(), last.seq, last.op));
    segment->lexical_map = std::move(rebuilt).value();
    QE_TRY_VOID(account_active_lexical_map(*segment, accountant));
  }

  // 5. An adopted namespace transaction fixes the generation: its staged
  //    manifest's generation plus the mutations logged after its range.
  if (!adopted.empty()) {
    // Overwrites the count made in the loop, which started from the start generation.
    QE_TRY(generation, generation_after_adopted(gathered.operations, adopted));
  }

  // The segment and log are handed over only once every step has succeeded, so a failure returns
  // an error and no partial replay.
  outcome.active = std::move(segment);
  outcome.generation = generation;
  outcome.log = std::move(loaded).value();
  return outcome;
}

}  // namespace qe
