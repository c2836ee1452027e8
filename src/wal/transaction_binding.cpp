/*
 * Converts transaction bindings, and the log records that carry one around an inner mutation, to
 * and from bytes. Encoding and decoding a bound record apply the same checks in the same order:
 * the binding, then the member position, then the inner kind, then the inner payload. The order
 * matters because the position check computes a count that is meaningful only for a valid binding.
 */
#include "wal/transaction_binding.h"

#include <limits>

#include "wal/wal_payload_reader.h"

namespace qe {

namespace {

// The low half goes first, at p, and the high half at p + 8; load_u128 must mirror this.
void store_u128(uint8_t* p, unsigned __int128 v) {
  store_u64(p, static_cast<uint64_t>(v));
  store_u64(p + 8, static_cast<uint64_t>(v >> 64));
}

unsigned __int128 load_u128(const uint8_t* p) {
  // Widened before the shift, since shifting a 64-bit value by 64 is undefined.
  return (static_cast<unsigned __int128>(load_u64(p + 8)) << 64) | load_u64(p);
}

// Reads up to p + 63 with no length or validity check, so callers must have made sure of the size.
// The offsets must match those in encode_transaction_binding.
TransactionBinding binding_from(const uint8_t* p) {
  TransactionBinding b;
  b.transaction_id = load_u128(p);
  b.participant_identity = load_u128(p + 16);
  b.first_prepared_sequence = load_u64(p + 32);
  b.last_prepared_sequence = load_u64(p + 40);
  b.staged_manifest_digest = load_u64(p + 48);
  b.staged_manifest_generation = load_u64(p + 56);
  return b;
}

// The member count a binding implies: last − first + 1 (valid bindings only).
uint64_t member_count_of(const TransactionBinding& b) {
  // Sequences 5 to 7 give 3 members. The full 64-bit range would wrap to 0, which validity rules
  // out.
  return b.last_prepared_sequence - b.first_prepared_sequence + 1;
}

Result<void, WalMutationError> check_position(const TransactionBinding& binding, uint32_t index,
                                              uint32_t count) {
  // For sequences 5 to 7 the count must be 3 and the index 0, 1 or 2.
  if (uint64_t{count} != member_count_of(binding) || index >= count) {
    return Err(WalMutationError::batch_position(index, count));
  }
  return Ok{};
}

Result<void, WalMutationError> check_inner_kind(uint16_t inner_kind) {
  if (inner_kind < 1 || inner_kind > 7) return Err(WalMutationError::unknown_operation(inner_kind));
  return Ok{};
}

}  // namespace

bool is_valid_transaction_binding(const TransactionBinding& b) {
  // The digest is the one field left unchecked, so 0 is allowed there. The order test precedes the
  // subtraction, which would otherwise wrap. The strict limit keeps the member count within 32
  // bits: first 1 and last 4294967295 differ by 4294967294, giving a count of 4294967295, the
  // largest that fits.
  return b.transaction_id != 0 && b.participant_identity != 0 && b.first_prepared_sequence != 0 &&
         b.staged_manifest_generation != 0 &&
         b.last_prepared_sequence >= b.first_prepared_sequence &&
         b.last_prepared_sequence - b.first_prepared_sequence <
             uint64_t{std::numeric_limits<uint32_t>::max()};
}

std::array<uint8_t, kTransactionBindingBytes> encode_transaction_binding(
    const TransactionBinding& b) {
  std::array<uint8_t, kTransactionBindingBytes> out{};
  store_u128(out.data(), b.transaction_id);
  store_u128(out.data() + 16, b.participant_identity);
  store_u64(out.data() + 32, b.first_prepared_sequence);
  store_u64(out.data() + 40, b.last_prepared_sequence);
  store_u64(out.data() + 48, b.staged_manifest_digest);
  store_u64(out.data() + 56, b.staged_manifest_generation);
  return out;
}

// Checks the length alone; the rules on field values belong to is_valid_transaction_binding.
Result<TransactionBinding, WalMutationError> decode_transaction_binding(ByteView bytes) {
  if (bytes.size() < kTransactionBindingBytes) return Err(WalMutationError::truncated());
  if (bytes.size() > kTransactionBindingBytes) {
    return Err(WalMutationError::trailing_bytes(bytes.size() - kTransactionBindingBytes));
  }
  return binding_from(bytes.data());
}

Result<Bytes, WalMutationError> encode_bound_wal_record(const TransactionBinding& binding,
                                                        uint32_t member_index,
                                                        uint32_t member_count,
                                                        uint16_t inner_kind,
                                                        ByteView inner_payload) {
  if (!is_valid_transaction_binding(binding)) return Err(WalMutationError::transaction_binding());
  QE_TRY_VOID(check_position(binding, member_index, member_count));
  QE_TRY_VOID(check_inner_kind(inner_kind));
  // Decoded only to prove that the payload is readable as this kind; the result is dropped and the
  // original bytes are written.
  QE_TRY_VOID(decode_wal_mutation_payload(inner_kind, inner_payload));
  if (inner_payload.size() > std::numeric_limits<size_t>::max() - kBoundRecordHeaderBytes) {
    return Err(WalMutationError::length_overflow());
  }
  Bytes out;
  out.reserve(kBoundRecordHeaderBytes + inner_payload.size());
  // Format version 1, then a reserved field that the decoder requires to be 0.
  append_u16(out, 1);
  append_u16(out, 0);
  append_bytes(out, encode_transaction_binding(binding));
  append_u32(out, member_index);
  append_u32(out, member_count);
  append_u16(out, inner_kind);
  append_bytes(out, inner_payload);
  return out;
}

Result<BoundWalRecord, WalMutationError> decode_bound_wal_record(ByteView payload) {
  WalPayloadReader r(payload);
  QE_TRY(const uint16_t version, r.u16());
  if (version != 1) return Err(WalMutationError::version(version));
  QE_TRY(const uint16_t reserved, r.u16());
  if (reserved != 0) return Err(WalMutationError::flags(reserved));
  QE_TRY(ByteView binding_bytes, r.take(kTransactionBindingBytes));
  // The zeros and the empty mutation are filled in as the fields are read below.
  BoundWalRecord record{binding_from(binding_bytes.data()), 0, 0, 0, WalMutation{}};
  if (!is_valid_transaction_binding(record.binding)) {
    return Err(WalMutationError::transaction_binding());
  }
  QE_TRY(record.member_index, r.u32());
  QE_TRY(record.member_count, r.u32());
  QE_TRY_VOID(check_position(record.binding, record.member_index, record.member_count));
  QE_TRY(record.inner_kind, r.u16());
  QE_TRY_VOID(check_inner_kind(record.inner_kind));
  // The inner payload has no length field: it is whatever follows the fields read so far, so the
  // inner decoder gets the rest of the record.
  QE_TRY(record.mutation,
         decode_wal_mutation_payload(record.inner_kind, payload.subspan(r.position())));
  return record;
}

}  // namespace qe
