// Staging one participant's writes of a namespace batch: everything a write
// does up to, but not including, its log append and publication. The batch
// holds every lock of the store while it stages; nothing here appends to
// "wal.qe", writes "manifest.qe" or publishes. What the batch does with the
// result (the prepared log range, the binding, the commit and the install)
// is the batch's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "segment/doc_id.h"
#include "segment/schema.h"
#include "store/active_segment.h"
#include "store/ingest_error.h"
#include "store/store_snapshot.h"
#include "store/write_document.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "wal/wal_payload.h"

namespace qe {

class Store;

// A predicate delete, given by the batch (the filter itself lives above the
// store engine). Failures are their message.
struct StagedPredicateDelete {
  // Checks the predicate's columns against the store's schema.
  std::function<Result<void, std::string>(const Schema& schema)> check_columns;
  // The ids of the live rows that match among the sealed segments of
  // `sealed` alone (when set) or among the rows of `active` alone (when set).
  std::function<Result<std::vector<DocId>, std::string>(const StoreSnapshot* sealed, const ActiveSegment* active)>
      select;
};

struct ParticipantBatchWrites {
  std::vector<WriteDocument> documents;  // request order, each with its condition
  std::vector<DocId> delete_ids;
  std::optional<StagedPredicateDelete> predicate;
};

struct StagedWalRecord {
  WalPayloadRecord record;     // kind 7 (one document) or kind 2 (the deletes)
  std::vector<uint64_t> rows;  // rows of `active` whose log sequence is this record's
};

struct StagedParticipantWrites {
  Manifest manifest;
  std::vector<StagedWalRecord> records;  // kind-7 records in document order, then at most one kind 2
  std::vector<SegmentId> prepared_ids;   // sealed segment files the staging wrote
  std::shared_ptr<ActiveSegment> active; // log sequences of the staged rows not stamped yet
  uint64_t staged_generation = 0;        // g, +1 with documents written, +1 with deletes
  StoreSnapshotRef snapshot;             // the mapped segments of `manifest`
};

[[nodiscard]] Result<StagedParticipantWrites, IngestError> stage_participant_batch_writes(
    Store& store, ParticipantBatchWrites writes, const ActiveSegmentRef& active, uint64_t generation,
    const StoreSnapshot& snapshot, uint64_t durable_seq);

}  // namespace qe
