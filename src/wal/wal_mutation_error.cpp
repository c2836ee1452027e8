#include "wal/wal_mutation_error.h"

#include <cstdio>

namespace qe {

namespace {

WalMutationError make(WalMutationError::Kind kind) {
  WalMutationError e;
  e.kind = kind;
  return e;
}

std::string hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

using K = WalMutationError::Kind;

WalMutationError WalMutationError::unknown_operation(uint16_t kind) {
  auto e = make(K::UnknownOperation);
  e.operation = kind;
  return e;
}
WalMutationError WalMutationError::transaction_binding() { return make(K::TransactionBinding); }
WalMutationError WalMutationError::length_overflow() { return make(K::LengthOverflow); }
WalMutationError WalMutationError::truncated() { return make(K::Truncated); }
WalMutationError WalMutationError::version(uint16_t version) {
  auto e = make(K::Version);
  e.version_found = version;
  return e;
}
WalMutationError WalMutationError::flags(uint16_t reserved) {
  auto e = make(K::Flags);
  e.flags_found = reserved;
  return e;
}
WalMutationError WalMutationError::reserved(uint32_t bytes24) {
  auto e = make(K::Reserved);
  e.reserved_found = bytes24;
  return e;
}
WalMutationError WalMutationError::empty_vector() { return make(K::EmptyVector); }
WalMutationError WalMutationError::empty_delete() { return make(K::EmptyDelete); }
WalMutationError WalMutationError::non_finite_vector(uint64_t index) {
  auto e = make(K::NonFiniteVector);
  e.index = index;
  return e;
}
WalMutationError WalMutationError::value_kind(uint8_t type) {
  auto e = make(K::ValueKind);
  e.value_type = type;
  return e;
}
WalMutationError WalMutationError::value_length(uint8_t type, uint64_t needed, uint64_t given) {
  auto e = make(K::ValueLength);
  e.value_type = type;
  e.needed = needed;
  e.given = given;
  return e;
}
WalMutationError WalMutationError::boolean(uint8_t byte) {
  auto e = make(K::Boolean);
  e.byte = byte;
  return e;
}
WalMutationError WalMutationError::utf8() { return make(K::Utf8); }
WalMutationError WalMutationError::trailing_bytes(uint64_t count) {
  auto e = make(K::TrailingBytes);
  e.count = count;
  return e;
}
WalMutationError WalMutationError::field_bitmap(uint32_t bits) {
  auto e = make(K::FieldBitmap);
  e.bits = bits;
  return e;
}
WalMutationError WalMutationError::lexical(std::shared_ptr<const Error> source) {
  auto e = make(K::Lexical);
  e.lexical_source = std::move(source);
  return e;
}
WalMutationError WalMutationError::columns(ColumnDataError source) {
  auto e = make(K::Columns);
  e.columns_source = std::move(source);
  return e;
}
WalMutationError WalMutationError::batch_position(uint32_t index, uint32_t count) {
  auto e = make(K::BatchPosition);
  e.index = index;
  e.count = count;
  return e;
}
WalMutationError WalMutationError::orphan_batch_member(uint32_t index, uint32_t count) {
  auto e = make(K::OrphanBatchMember);
  e.index = index;
  e.count = count;
  return e;
}

std::string WalMutationError::message() const {
  switch (kind) {
    case K::UnknownOperation:
      return "WAL mutation operation " + std::to_string(operation) + " is unknown";
    case K::TransactionBinding: return "invalid transaction binding";
    case K::LengthOverflow: return "WAL mutation payload length overflow";
    case K::Truncated: return "WAL mutation payload is truncated";
    case K::Version:
      return "WAL mutation payload version " + std::to_string(version_found) + " is unsupported";
    case K::Flags: return "WAL mutation payload flags " + hex(flags_found, 4) + " are non-zero";
    case K::Reserved:
      return "WAL metadata payload reserved bytes are " + hex(reserved_found, 6) +
             ", expected zero";
    case K::EmptyVector: return "WAL upsert vector is empty";
    case K::EmptyDelete: return "WAL delete document list is empty";
    case K::NonFiniteVector:
      return "WAL upsert vector coordinate " + std::to_string(index) + " is non-finite";
    case K::ValueKind:
      return "WAL metadata value kind " + std::to_string(value_type) + " is unknown";
    case K::ValueLength:
      return "WAL metadata value kind " + std::to_string(value_type) + " needs " +
             std::to_string(needed) + " bytes, got " + std::to_string(given);
    case K::Boolean:
      return "WAL metadata Boolean byte " + std::to_string(byte) +
             " is not canonical zero or one";
    case K::Utf8: return "WAL metadata string is not valid UTF-8";
    case K::TrailingBytes:
      return "WAL mutation payload has " + std::to_string(count) + " trailing bytes";
    case K::FieldBitmap:
      return "WAL upsert-v2 field bitmap " + hex(bits, 8) + " names reserved fields";
    case K::Lexical:
      return "WAL lexical replay failed: " +
             (lexical_source ? lexical_source->message() : std::string());
    case K::Columns:
      return "WAL column replay failed: " +
             (columns_source ? columns_source->message() : std::string());
    case K::BatchPosition:
      return "WAL batch member " + std::to_string(index) + " of " + std::to_string(count) +
             " is not a valid position";
    case K::OrphanBatchMember:
      return "WAL batch member " + std::to_string(index) + " of " + std::to_string(count) +
             " continues no earlier member";
  }
  return "WAL mutation payload is invalid";
}

const Error* WalMutationError::cause() const {
  if (kind == K::Lexical) return lexical_source.get();
  if (kind == K::Columns && columns_source) return &*columns_source;
  return nullptr;
}

}  // namespace qe
