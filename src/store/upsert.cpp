#include "store/upsert.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "quant/quantization_error.h"
#include "segment/column_codecs.h"
#include "segment/document_check.h"
#include "segment/query_caches.h"
#include "store/active_lexical_map.h"
#include "store/active_segment_append.h"
#include "store/prepared_batch.h"
#include "store/read_view.h"
#include "store/reopen_required.h"
#include "store/store.h"
#include "store/store_epoch.h"
#include "wal/wal_mutation_error.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

IngestError store_failure(StoreError error) { return IngestError::from_store(std::move(error)); }

IngestError wal_mutation_failure(const WalMutationError& error) {
  return IngestError::WalMutation{{std::make_shared<WalMutationError>(error)}};
}

template <class T>
Result<T, IngestError> lift(Result<T, StoreError> result) {
  if (!result.ok()) return Err(store_failure(std::move(result).error()));
  return std::move(result).value();
}

Result<void, IngestError> lift(Result<void, StoreError> result) {
  if (!result.ok()) return Err(store_failure(std::move(result).error()));
  return Ok{};
}

Result<void, IngestError> check_epoch(const Store& store, const std::optional<EpochIdentity>& stamp) {
  const std::optional<EpochIdentity> stored = read_stamped_epoch_identity(store);
  if (stored) {
    if (!stamp) return Err(IngestError::EpochRequired{});
    if (*stamp != *stored)
      return Err(IngestError::epoch_mismatch(EpochIdentityMismatch(*stored, *stamp)));
  } else if (stamp) {
    return Err(IngestError::UnstampedDeclaration{});
  }
  return Ok{};
}

}  // namespace

Result<void, IngestError> check_unit_norms(const Store& store, std::span<const WriteDocument> documents) {
  if (!store.declared_epoch || store.declared_epoch->declaration.first.normalization != 1) return Ok{};
  for (const WriteDocument& doc : documents) {
    if (doc.record.vector.empty()) continue;
    double sum = 0.0;
    bool finite = true;
    for (float x : doc.record.vector) {
      if (!std::isfinite(x)) {
        finite = false;
        break;
      }
      sum += static_cast<double>(x) * static_cast<double>(x);
    }
    if (!finite) continue;  // refused when the document is written
    if (std::fabs(sum - 1.0) > kUnitNormTolerance)
      return Err(IngestError::Vector{QuantizationError::normalization_tolerance(sum, kUnitNormTolerance).message()});
  }
  return Ok{};
}

std::optional<uint64_t> store_vector_dimension(const Store& store, const ActiveSegment& active,
                                               const StoreSnapshot& snapshot) {
  if (active.dims) return active.dims;
  if (snapshot.segments)
    for (const auto& segment : snapshot.segments->segments)
      if (segment && segment->meta.dims > 0) return segment->meta.dims;
  if (store.declared_epoch && store.declared_epoch->declaration.first.dimensions > 0)
    return store.declared_epoch->declaration.first.dimensions;
  return std::nullopt;
}

Result<void, IngestError> check_store_vector_dimension(const std::optional<uint64_t>& fixed,
                                                       const WriteDocument& document) {
  if (fixed && document.dims() != *fixed)
    return Err(store_failure(StoreError::dimension_mismatch(document.dims(), *fixed)));
  return Ok{};
}

namespace {

// Installs the working copy (and the snapshot of a sealed mutation) under
// "active segment", provided the active generation is still `generation`.
Result<void, StoreError> install_write(Store& store, uint64_t generation, std::shared_ptr<ActiveSegment> copy,
                                       StoreSnapshotRef snapshot) {
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(StoreError::synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());
  if (store.active_generation != generation)
    return Err(StoreError::concurrent_active_mutation(generation, store.active_generation));
  StoreSnapshotRef replaced;
  if (snapshot) {
    std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    replaced = std::exchange(store.published, std::move(snapshot));
  }
  store.active = std::move(copy);
  store.active_generation = generation + 1;
  return Ok{};
}

}  // namespace

Result<void, IngestError> validate_documents_against_schema(const Schema& schema, const WriteDocument& document) {
  // What appending the document to empty column builders would check,
  // without making them: the attribute list, then, column by column after
  // the timestamp, a string longer than 32-bit string storage (an empty
  // builder holds no bytes yet, so nothing else can fill up).
  const std::vector<AttributeValue>& attributes = document.record.attributes;
  auto checked = check_document_attributes(schema, attributes);
  if (!checked.ok()) return Err(IngestError::Columns{checked.error().message()});
  // Every entry names a distinct attribute column (checked above), and the
  // refusal names no column, so the entries are looked at in their own order.
  for (const AttributeValue& attribute : attributes) {
    const auto* text = std::get_if<std::string>(&attribute.value);
    if (text && text->size() > std::numeric_limits<uint32_t>::max())
      return Err(IngestError::Columns{
          ColumnDataError::capacity(ColumnDataError::CapacityLimit::StringStorage).message()});
  }
  return Ok{};
}

Result<CurrentRevision, StoreError> find_current_revisions(const ActiveSegment& active, const StoreSnapshot& snapshot,
                                                           const DocId& doc_id) {
  if (auto row = find_active_row(active, doc_id)) {
    if (*row < active.revisions.size() && !is_active_row_deleted(active, *row))
      return CurrentRevision{true, active.revisions[*row]};
  }
  if (!snapshot.segments) return CurrentRevision{};
  for (const auto& segment : snapshot.segments->segments) {
    QE_TRY(std::vector<uint64_t> rows, find_live_rows_by_document_ids(*segment, doc_id));
    if (rows.empty()) continue;
    auto region = read_document_versions_region(segment->image());
    if (!region.ok()) return Err(StoreError::segment(region.error()));
    auto version = document_version_at(*region, rows.front());
    if (!version.ok()) return Err(StoreError::segment(version.error()));
    if (version.value()) return CurrentRevision{true, version.value()->revision};
  }
  return CurrentRevision{};
}

Result<void, IngestError> check_revision_conditions(const ActiveSegment& active, const StoreSnapshot& snapshot,
                                                    std::span<const WriteDocument> documents, uint64_t first_index) {
  for (uint64_t i = 0; i < documents.size(); ++i) {
    const WriteDocument& doc = documents[i];
    if (doc.condition.kind == RevisionCondition::Kind::None) continue;
    QE_TRY(CurrentRevision current, lift(find_current_revisions(active, snapshot, doc.doc_id())));
    const bool failed = doc.condition.kind == RevisionCondition::Kind::Absent
                            ? current.exists
                            : (!current.exists || current.revision != doc.condition.revision);
    if (!failed) continue;
    std::optional<uint64_t> expected;
    if (doc.condition.kind == RevisionCondition::Kind::Exactly) expected = doc.condition.revision;
    std::optional<uint64_t> found;
    if (current.exists) found = current.revision;
    return Err(IngestError::revision_condition(doc_id_number(doc.doc_id()), first_index + i, expected, found));
  }
  return Ok{};
}

VersionForWrite current_version_for_write(const ActiveSegment& segment,
                                          std::span<const SealedRowMatch* const> sealed_matches, const DocId& doc_id,
                                          uint64_t absorbed_seq) {
  VersionForWrite version;
  if (auto row = find_active_row(segment, doc_id)) {
    version.active_row = row;
    if (*row < segment.revisions.size()) {
      version.exists = true;
      version.revision = segment.revisions[*row];
      version.log_seq = *row < segment.log_seqs.size() ? segment.log_seqs[*row] : 0;
    }
  }
  for (const SealedRowMatch* match : sealed_matches) {
    if (match->version.doc_id != doc_id) continue;
    if (!version.exists || match->version.revision > version.revision) {
      version.exists = true;
      version.revision = match->version.revision;
      version.log_seq = absorbed_seq;
    }
  }
  return version;
}

Result<WalPayloadRecord, IngestError> encode_write_record(const WriteDocument& document) {
  auto payload = encode_wal_document_payload(document.record);
  if (!payload.ok()) return Err(wal_mutation_failure(payload.error()));
  return WalPayloadRecord{kWalKindDocument, std::move(payload).value()};
}

namespace {

// The document's log record as the next frame of `frames`, its payload
// written in place: a batch member when the write holds several documents
// (the count is filled in by finish_document_frames), else kind 7.
Result<void, IngestError> append_document_frame(WalFrameBuffer& frames, const WriteDocument& document,
                                                bool member) {
  const uint64_t index = frames.frames.size();
  open_wal_frame(frames, member ? kWalKindBatchMember : kWalKindDocument);
  if (member) {
    uint8_t header[kWalBatchMemberHeaderBytes] = {};
    store_u32(header, static_cast<uint32_t>(index));
    frames.bytes.insert(frames.bytes.end(), header, header + kWalBatchMemberHeaderBytes);
  }
  auto appended = append_wal_document_payload(document.record, frames.bytes);
  if (!appended.ok()) {
    drop_open_wal_frame(frames);
    return Err(wal_mutation_failure(appended.error()));
  }
  close_wal_frame(frames);
  return Ok{};
}

// Every member learns the batch's count; a batch left with one record (the
// others skipped) turns it back into kind 7.
Result<void, IngestError> finish_document_frames(WalFrameBuffer& frames) {
  if (frames.frames.size() > std::numeric_limits<uint32_t>::max())
    return Err(wal_mutation_failure(WalMutationError::length_overflow()));
  const uint32_t count = static_cast<uint32_t>(frames.frames.size());
  if (count == 1 && frames.frames[0].kind == kWalKindBatchMember) {
    WalFrameBuffer::Frame& frame = frames.frames[0];
    const auto header = frames.bytes.begin() + static_cast<std::ptrdiff_t>(frame.start + kWalFrameHeaderBytes);
    frames.bytes.erase(header, header + kWalBatchMemberHeaderBytes);
    frame.kind = kWalKindDocument;
    frame.payload_length -= kWalBatchMemberHeaderBytes;
    return Ok{};
  }
  for (const WalFrameBuffer::Frame& frame : frames.frames)
    if (frame.kind == kWalKindBatchMember) store_u32(frames.bytes.data() + frame.start + kWalFrameHeaderBytes + 4, count);
  return Ok{};
}

// Steps 7 to 19, under "WAL writer". `durable` is set once the batch's log
// records are on disk.
Result<WriteOutcome, IngestError> write_batch_under_wal_lock(Store& store, std::vector<WriteDocument>& documents,
                                                             WalWriter& writer, bool& durable);

}  // namespace

Result<WriteOutcome, IngestError> upsert_documents(Store& store, WriteRequest request) {
  // 1. The store must be open, and not waiting for a reopen.
  QE_TRY_VOID(lift(store.check_open()));
  QE_TRY_VOID(lift(check_store_not_reopen_required(store)));
  // 2. Epoch stamps.
  QE_TRY_VOID(check_epoch(store, request.stamp));
  // 3. An empty batch.
  std::vector<WriteDocument>& documents = request.documents;
  if (documents.empty()) return Err(IngestError::EmptyBatch{});
  // 4. Unit norms, 5. the schema.
  QE_TRY_VOID(check_unit_norms(store, documents));
  for (const WriteDocument& doc : documents) QE_TRY_VOID(validate_documents_against_schema(store.schema, doc));

  // 6. One writer per store from here to the end.
  PoisonGuard wal_guard(store.wal_mutex);
  if (wal_guard.poisoned()) return Err(store_failure(StoreError::synchronization("WAL writer")));
  if (!store.wal_writer) return Err(store_failure(StoreError::unit(StoreError::Variant::ReadOnly)));
  WalWriter& writer = *store.wal_writer;

  // Running short of memory is an expected fault. Until the log append the
  // store is untouched (the working copy is dropped; prepared segment files
  // are orphans the next writable open removes), so the write fails with
  // OutOfMemory and the store stays usable. After it the batch is durable
  // but not installed: the store waits for a reopen that replays it.
  bool durable = false;
  try {
    return write_batch_under_wal_lock(store, documents, writer, durable);
  } catch (const std::bad_alloc&) {
    if (durable) mark_store_reopen_required(store);
    return Err(store_failure(StoreError::allocation_failed_of_unknown_size("write")));
  }
}

namespace {

Result<WriteOutcome, IngestError> write_batch_under_wal_lock(Store& store, std::vector<WriteDocument>& documents,
                                                             WalWriter& writer, bool& durable) {
  // 7. The segment and snapshot this write builds on.
  QE_TRY(Store::ActiveSlot slot, lift(store.active_slot()));
  QE_TRY(StoreSnapshotRef snapshot, lift(store.published_snapshot()));
  const SnapshotReferenceRelease snapshot_release(snapshot);
  const ActiveSegment& active = *slot.segment;
  const uint64_t generation = slot.generation;
  // The store's vector dimension holds across seals and declared epochs,
  // not only inside one active segment.
  const std::optional<uint64_t> fixed_dims = store_vector_dimension(store, active, *snapshot);

  // 8. Conditions see live versions only.
  QE_TRY_VOID(check_revision_conditions(active, *snapshot, documents, 0));

  // 9. Every sealed row (alive or dead) of the batch's ids.
  std::vector<DocId> ids;
  ids.reserve(documents.size());
  for (const WriteDocument& doc : documents) ids.push_back(doc.doc_id());
  std::vector<SealedRowMatch> matches;
  if (snapshot->segments) {
    auto found = find_sealed_rows_for_ids(*snapshot->segments, ids);
    if (!found.ok()) return Err(store_failure(std::move(found).error()));
    matches = std::move(found).value();
  }
  std::unordered_map<DocId, std::vector<const SealedRowMatch*>, DocIdHash> matches_of;
  for (const SealedRowMatch& match : matches) matches_of[match.version.doc_id].push_back(&match);

  // 10. Revision ordering, against the working copy once there is one.
  std::shared_ptr<ActiveSegment> copy;
  // The log frames, one buffer for the whole batch.
  WalFrameBuffer frames;
  const bool members = documents.size() > 1;
  uint64_t frame_bytes = 0;
  for (const WriteDocument& doc : documents)
    frame_bytes += kWalFrameOverhead + kWalBatchMemberHeaderBytes + wal_document_payload_bound(doc.record);
  frames.bytes.reserve(frame_bytes);
  frames.frames.reserve(documents.size());
  std::vector<uint64_t> record_rows;
  record_rows.reserve(documents.size());
  std::vector<DocId> superseded;
  std::unordered_set<DocId, DocIdHash> superseded_set;
  uint64_t skipped_seq = 0;
  // Codes and texts are prepared ahead by helper threads while the rows
  // are appended.
  const Tokenizer* tokenizer = store.tokenizer ? &*store.tokenizer : nullptr;
  PreparedBatch prepared(documents, documents.front().dims(), active_tokenizer(tokenizer));
  // New rows' postings go into the copy's map term by term at the end, or
  // before a replaced row changes the map.
  std::optional<LexicalAppendBatch> text_batch;
  for (uint64_t i = 0; i < documents.size(); ++i) {
    const WriteDocument& doc = documents[i];
    auto sealed = matches_of.find(doc.doc_id());
    std::span<const SealedRowMatch* const> sealed_span;
    if (sealed != matches_of.end()) sealed_span = sealed->second;
    const VersionForWrite current =
        current_version_for_write(copy ? *copy : active, sealed_span, doc.doc_id(), snapshot->absorbed_seq);
    if (current.exists && doc.revision() == current.revision) {
      skipped_seq = std::max(skipped_seq, current.log_seq);
      continue;
    }
    if (current.exists && doc.revision() < current.revision)
      return Err(IngestError::stale_revision(doc_id_number(doc.doc_id()), doc.revision(), current.revision));
    if (!copy) {
      // Tested where the first document is written, as the copy tests the
      // active segment's own dimension: a failed condition, a stale revision
      // or an all-skipped batch answers first. Later documents meet the
      // copy's dimension, which is this one.
      QE_TRY_VOID(check_store_vector_dimension(fixed_dims, doc));
      QE_TRY(copy, reserve_active_working_copy(active, doc.dims(),
                                               std::span<const WriteDocument>(documents).subspan(i),
                                               store.accountant));
      if (worth_a_text_batch(documents.size())) text_batch.emplace(copy->lexical_map);
    }
    prepared.wait_for(i);
    uint64_t row = 0;
    if (current.active_row) {
      row = *current.active_row;
      if (text_batch) QE_TRY_VOID(flush_active_text_batch(*text_batch));
      QE_TRY_VOID(replace_active_document(*copy, row, doc, store.accountant, tokenizer, prepared.code(i)));
    } else {
      const std::optional<GroupedFieldText> text = prepared.text(i);
      QE_TRY(row, append_active_document(*copy, doc, store.accountant, tokenizer, prepared.code(i),
                                         text ? &*text : nullptr, text_batch ? &*text_batch : nullptr));
    }
    QE_TRY_VOID(append_document_frame(frames, doc, members));
    record_rows.push_back(row);
    if (sealed != matches_of.end() && superseded_set.insert(doc.doc_id()).second) superseded.push_back(doc.doc_id());
  }

  if (text_batch) QE_TRY_VOID(flush_active_text_batch(*text_batch));
  prepared.stop();

  // 11. Every document skipped: nothing is logged, nothing changes.
  if (frames.frames.empty()) return WriteOutcome{skipped_seq, generation};

  // 12. One record stays kind 7; several become batch members.
  QE_TRY_VOID(finish_document_frames(frames));

  // 13. The next generation.
  if (generation == kU64Max) return Err(store_failure(StoreError::unit(StoreError::Variant::GenerationOverflow)));
  const uint64_t new_generation = generation + 1;

  // 14. Sealed segments that still hold live superseded versions.
  std::optional<SealedMutation> mutation;
  if (!superseded.empty()) {
    const uint64_t durable = writer.durable_mirror.load(std::memory_order_acquire);
    const uint64_t seed = durable == kU64Max ? kU64Max : durable + 1;
    QE_TRY(mutation, lift(rewrite_sealed_segments_for_mutation(*store.file_system, store.path, *snapshot, matches,
                                                               superseded, durable, new_generation, seed,
                                                               SegmentSyncModes{store.file_sync, store.directory_sync},
                                                               store.accountant)));
  }

  // 15. One group append, durable before it returns.
  auto appended = append_wal_frames(writer, std::move(frames));
  if (!appended.ok()) {
    if (mutation) {
      auto discarded =
          discard_prepared_segment_files(std::move(*mutation), *store.file_system, store.path, store.directory_sync);
      if (!discarded.ok()) return Err(store_failure(std::move(discarded).error()));
    }
    return Err(store_failure(std::move(appended).error()));
  }

  durable = true;

  // 16. Each written row carries the sequence of its record.
  // From here on the batch is durable: a failure leaves records the running
  // store has not installed, so the store waits for a reopen to replay them.
  // (The written rows' chunks belong to the copy already, so stamping them
  // allocates nothing.)
  const uint64_t first = appended.value().first;
  for (uint64_t k = 0; k < record_rows.size(); ++k) {
    auto stamped = copy->log_seqs.set(record_rows[k], first + k);
    if (!stamped.ok()) {
      mark_store_reopen_required(store);
      return Err(store_failure(std::move(stamped).error()));
    }
  }
  const uint64_t last_seq = first + record_rows.size() - 1;

  StoreSnapshotRef next_snapshot;
  std::vector<std::string> obsolete;
  if (mutation) {
    auto written = write_manifest_after_mutation(store, std::move(*mutation));
    mutation.reset();
    if (!written.ok()) {
      mark_store_reopen_required(store);
      return Err(store_failure(std::move(written).error()));
    }
    next_snapshot = std::move(written.value().snapshot);
    obsolete = std::move(written.value().obsolete_files);
  }

  // 18. Publish.
  auto installed = install_write(store, generation, std::move(copy), std::move(next_snapshot));
  if (!installed.ok()) {
    mark_store_reopen_required(store);
    return Err(store_failure(std::move(installed).error()));
  }

  // 19. The replaced files go unless a frozen view still reads them.
  if (!obsolete.empty())
    remove_obsolete_segment_files(*store.open_view_counter, *store.file_system, store.path, obsolete,
                                  store.directory_sync);
  return WriteOutcome{last_seq, new_generation};
}

}  // namespace

}  // namespace qe
