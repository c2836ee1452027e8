// upsert_documents: the one core routine behind qe_upsert,
// qe_upsert_conditional and qe_ingest. It decides per document whether it
// replaces (higher revision or no version), is skipped (equal revision) or is
// refused (lower revision, failed condition), applies the survivors to one
// working copy of the active segment, rewrites the sealed segments that
// still hold superseded versions, logs the batch with one group append and
// sync, and publishes the result with generation + 1.
//
// Lock order: "state" (tested and released), "WAL writer" (held for the
// whole write), "active segment", "published snapshot" (taken briefly to
// copy references and to install, the snapshot inside the active segment).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "manifest/epoch_identity.h"
#include "segment/schema.h"
#include "store/active_segment.h"
#include "store/ingest_error.h"
#include "store/sealed_mutation.h"
#include "store/store_snapshot.h"
#include "store/write_document.h"
#include "sys/result.h"
#include "wal/wal_payload.h"

namespace qe {

class Store;

struct WriteRequest {
  std::optional<EpochIdentity> stamp;  // the handle's stamped identity
  std::vector<WriteDocument> documents;
};

struct WriteOutcome {
  uint64_t last_seq = 0;
  uint64_t generation = 0;
};

// Squared-norm tolerance of the unit-norm test of normalized stores.
inline constexpr double kUnitNormTolerance = 0.001;

[[nodiscard]] Result<WriteOutcome, IngestError> upsert_documents(Store& store, WriteRequest request);

// The unit-norm test of a store whose declared epoch has normalized vectors
// (a vector with a non-finite coordinate is left for the write to refuse).
[[nodiscard]] Result<void, IngestError> check_unit_norms(const Store& store, std::span<const WriteDocument> documents);

// The dimension the store has fixed before a write: the active segment's,
// else that of its sealed segments, else that of its declared epoch. An
// empty store without a declaration takes the first write's.
[[nodiscard]] std::optional<uint64_t> store_vector_dimension(const Store& store, const ActiveSegment& active,
                                                             const StoreSnapshot& snapshot);

// A DimensionMismatch store failure when `fixed` is set and the document's
// vector has another dimension. Tested where the first document of a write
// is applied (later ones meet the working copy's dimension, which is this).
[[nodiscard]] Result<void, IngestError> check_store_vector_dimension(const std::optional<uint64_t>& fixed,
                                                                     const WriteDocument& document);

// Appends the document's "ts" and attributes to scratch column builders made
// from `schema`; stores nothing. Builder errors become "ingest columns: {}".
[[nodiscard]] Result<void, IngestError> validate_documents_against_schema(const Schema& schema,
                                                                          const WriteDocument& document);

struct CurrentRevision {
  bool exists = false;
  uint64_t revision = 0;
};

// The live version of an id: the active segment's row unless it is deleted,
// else the first alive row among the snapshot's sealed segments.
[[nodiscard]] Result<CurrentRevision, StoreError> find_current_revisions(const ActiveSegment& active,
                                                                         const StoreSnapshot& snapshot,
                                                                         const DocId& doc_id);

// The first failing condition among `documents`, as ConditionFailed with
// index `first_index` + its position.
[[nodiscard]] Result<void, IngestError> check_revision_conditions(const ActiveSegment& active,
                                                                  const StoreSnapshot& snapshot,
                                                                  std::span<const WriteDocument> documents,
                                                                  uint64_t first_index);

// The version a new document is compared with: the segment's row (deleted
// or not) with its log sequence, then any sealed match of a greater
// revision (alive or dead) with the snapshot's absorbed sequence; on equal
// revisions the earlier candidate stays.
struct VersionForWrite {
  bool exists = false;
  uint64_t revision = 0;
  uint64_t log_seq = 0;
  std::optional<uint64_t> active_row;  // the segment's row for the id
};
[[nodiscard]] VersionForWrite current_version_for_write(const ActiveSegment& segment,
                                                        std::span<const SealedRowMatch* const> sealed_matches,
                                                        const DocId& doc_id, uint64_t absorbed_seq);

// The kind-7 record of a document; an encoding error is EncodingRejected.
[[nodiscard]] Result<WalPayloadRecord, IngestError> encode_write_record(const WriteDocument& document);

}  // namespace qe
