// The 64-byte binding of a namespace transaction's participant, and the
// transaction-bound log record (frame kind 9) that carries it.
#pragma once

#include <array>
#include <cstdint>

#include "sys/bytes.h"
#include "sys/result.h"
#include "wal/wal_mutation_error.h"
#include "wal/wal_payload.h"

namespace qe {

inline constexpr size_t kTransactionBindingBytes = 64;
inline constexpr size_t kBoundRecordHeaderBytes = 78;

struct TransactionBinding {
  unsigned __int128 transaction_id = 0;
  unsigned __int128 participant_identity = 0;
  uint64_t first_prepared_sequence = 0;
  uint64_t last_prepared_sequence = 0;
  uint64_t staged_manifest_digest = 0;  // XXH3-64 of the staged manifest
  uint64_t staged_manifest_generation = 0;

  friend bool operator==(const TransactionBinding&, const TransactionBinding&) = default;
};

// Ids, first sequence and generation not 0; last at least first; last − first
// at most 4,294,967,294 (the member count fits a u32).
[[nodiscard]] bool is_valid_transaction_binding(const TransactionBinding& binding);

[[nodiscard]] std::array<uint8_t, kTransactionBindingBytes> encode_transaction_binding(
    const TransactionBinding& binding);
// Exactly 64 bytes: fewer give Truncated, more TrailingBytes. The fields are
// not judged here (see is_valid_transaction_binding).
[[nodiscard]] Result<TransactionBinding, WalMutationError> decode_transaction_binding(
    ByteView bytes);

struct BoundWalRecord {
  TransactionBinding binding;
  uint32_t member_index = 0;
  uint32_t member_count = 0;
  uint16_t inner_kind = 0;  // 1 to 7
  WalMutation mutation;
};

// Runs every check of the decoder first (binding, position, inner kind and a
// trial decode of the inner payload), then writes the record.
[[nodiscard]] Result<Bytes, WalMutationError> encode_bound_wal_record(
    const TransactionBinding& binding, uint32_t member_index, uint32_t member_count,
    uint16_t inner_kind, ByteView inner_payload);
[[nodiscard]] Result<BoundWalRecord, WalMutationError> decode_bound_wal_record(ByteView payload);

}  // namespace qe
