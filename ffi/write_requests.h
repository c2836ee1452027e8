// Decoding of the document-write records: the documents of an upsert or
// ingest request into WriteDocuments, the revision conditions (shared with
// the conditional delete and namespace batches), and the revision conflict
// record. Every pointer is checked and every buffer copied: the core never
// keeps a pointer into caller memory.
#pragma once

#include <cstdint>
#include <vector>

#include "ffi_error.h"
#include "qe.h"
#include "segment/doc_id.h"
#include "segment/schema.h"
#include "store/ingest_error.h"
#include "store/write_document.h"

namespace qe {

inline constexpr uint32_t kWriteRequestPrefix = 32;
inline constexpr uint32_t kConditionalRequestPrefix = 56;
inline constexpr uint32_t kWriteResultPrefix = 24;
inline constexpr uint32_t kRevisionConflictPrefix = 56;
inline constexpr uint32_t kUpsertDocumentStride = 112;
inline constexpr uint32_t kIngestDocumentStride = 88;
inline constexpr uint32_t kAttributeValueStride = 56;
inline constexpr uint32_t kRevisionConditionStride = 16;

// The documents of an upsert request (headers already checked), with
// condition none, metadata present and attributes given.
[[nodiscard]] FfiResult<std::vector<WriteDocument>> decode_upsert_documents(const qe_upsert_request& request,
                                                                            bool record_only, const Schema& schema);

// The documents of an ingest request (headers already checked; the store
// has a vector space): no attributes, metadata present, condition none.
[[nodiscard]] FfiResult<std::vector<WriteDocument>> decode_ingest_documents(const qe_ingest_request& request);

[[nodiscard]] FfiResult<std::vector<RevisionCondition>> decode_revision_conditions(
    const qe_revision_condition* conditions, uint64_t condition_count, uint64_t batch_count);

// Fills the conflict record (already zeroed) for a failed revision
// condition; other errors leave it alone. Returns the error's (message,
// status).
[[nodiscard]] FfiError report_write_error(const IngestError& error, qe_revision_conflict* conflict);

// Writes the result record (abi_size kept as the caller gave it).
void write_result_record(qe_write_result* result, uint64_t last_seq, uint64_t generation);

}  // namespace qe
