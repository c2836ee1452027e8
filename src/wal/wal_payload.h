// The payloads of log frames, kinds 1 to 8: compact upserts (read only),
// deletes, attribute updates (read only), documents ("upsert-v2") and batch
// members; and the splitting of a multi-document write into members.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "segment/attribute_value.h"
#include "segment/doc_id.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "wal/document_record.h"
#include "wal/wal_mutation_error.h"

namespace qe {

// Frame kinds.
inline constexpr uint16_t kWalKindCompactUpsert = 1;
inline constexpr uint16_t kWalKindDelete = 2;
inline constexpr uint16_t kWalKindAttributeUpdate = 3;
inline constexpr uint16_t kWalKindCompactUpsertTimestamp = 4;
inline constexpr uint16_t kWalKindCompactUpsertText = 5;
inline constexpr uint16_t kWalKindCompactUpsertTimestampText = 6;
inline constexpr uint16_t kWalKindDocument = 7;
inline constexpr uint16_t kWalKindBatchMember = 8;
inline constexpr uint16_t kWalKindTransactionBound = 9;

// Document payload field bits.
inline constexpr uint32_t kWalFieldVector = 1;
inline constexpr uint32_t kWalFieldMetadata = 2;
inline constexpr uint32_t kWalFieldTimestamp = 4;
inline constexpr uint32_t kWalFieldText = 8;
inline constexpr uint32_t kWalFieldAttributes = 16;

struct WalUpsert {
  DocumentRecord document;
  friend bool operator==(const WalUpsert&, const WalUpsert&) = default;
};
struct WalDelete {
  std::vector<DocId> ids;
  friend bool operator==(const WalDelete&, const WalDelete&) = default;
};
struct WalAttributeUpdate {
  DocId id{};
  uint64_t revision = 0;
  uint32_t column_id = 0;
  std::optional<TypedValue> value;  // none: null
  friend bool operator==(const WalAttributeUpdate&, const WalAttributeUpdate&) = default;
};
struct WalBatchMember {
  DocumentRecord document;
  uint32_t index = 0;
  uint32_t count = 0;
  friend bool operator==(const WalBatchMember&, const WalBatchMember&) = default;
};

// A decoded payload; owns copies of everything it holds, so the frame bytes
// may be released.
using WalMutation = std::variant<WalUpsert, WalDelete, WalAttributeUpdate, WalBatchMember>;

// One record of a write before it is framed: the frame kind and its payload.
struct WalPayloadRecord {
  uint16_t kind = 0;
  Bytes payload;
  friend bool operator==(const WalPayloadRecord&, const WalPayloadRecord&) = default;
};

// Dispatches kinds 1 to 8; any other kind is UnknownOperation.
[[nodiscard]] Result<WalMutation, WalMutationError> decode_wal_mutation_payload(uint16_t kind,
                                                                               ByteView payload);

// Kind 2: version 1, reserved 0, the count and the ids.
[[nodiscard]] Result<Bytes, WalMutationError> encode_wal_delete_payload(
    const std::vector<DocId>& ids);

// Kind 7. Refuses a document without coordinates, a non-finite coordinate,
// lengths over u32, and metadata or strings that are not UTF-8.
[[nodiscard]] Result<Bytes, WalMutationError> encode_wal_document_payload(
    const DocumentRecord& document);
// The same payload appended to `out`. Nothing is appended when a check
// refuses; an attribute list refused part way leaves what was appended, for
// the caller to take back.
[[nodiscard]] Result<void, WalMutationError> append_wal_document_payload(const DocumentRecord& document,
                                                                        Bytes& out);
// Bytes enough for the payload in the common case (a reservation hint).
[[nodiscard]] uint64_t wal_document_payload_bound(const DocumentRecord& document);
[[nodiscard]] Result<DocumentRecord, WalMutationError> decode_wal_full_document(ByteView payload);

// Turns every record of a multi-document write into a batch member (kind 8,
// payload u32 index, u32 count, then the kind-7 payload). Batches of 0 or 1
// records are returned unchanged.
inline constexpr size_t kWalBatchMemberHeaderBytes = 8;
[[nodiscard]] Result<std::vector<WalPayloadRecord>, WalMutationError> split_wal_batch_into_members(
    std::vector<WalPayloadRecord> batch);

}  // namespace qe
