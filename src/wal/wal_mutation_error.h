// WalMutationError: every failure of encoding or decoding a log payload, and
// of applying a decoded record during replay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "segment/column_errors.h"
#include "sys/error.h"

namespace qe {

class WalMutationError : public Error {
 public:
  enum class Kind : uint8_t {
    UnknownOperation,
    TransactionBinding,
    LengthOverflow,
    Truncated,
    Version,
    Flags,
    Reserved,
    EmptyVector,
    EmptyDelete,
    NonFiniteVector,
    ValueKind,
    ValueLength,
    Boolean,
    Utf8,
    TrailingBytes,
    FieldBitmap,
    Lexical,
    Columns,
    BatchPosition,
    OrphanBatchMember,
  };

  static WalMutationError unknown_operation(uint16_t kind);
  static WalMutationError transaction_binding();
  static WalMutationError length_overflow();
  static WalMutationError truncated();
  static WalMutationError version(uint16_t version);
  static WalMutationError flags(uint16_t reserved);
  static WalMutationError reserved(uint32_t bytes24);
  static WalMutationError empty_vector();
  static WalMutationError empty_delete();
  static WalMutationError non_finite_vector(uint64_t index);
  static WalMutationError value_kind(uint8_t type);
  static WalMutationError value_length(uint8_t type, uint64_t needed, uint64_t given);
  static WalMutationError boolean(uint8_t byte);
  static WalMutationError utf8();
  static WalMutationError trailing_bytes(uint64_t count);
  static WalMutationError field_bitmap(uint32_t bits);
  // `source` is the lexical index error that replay met.
  static WalMutationError lexical(std::shared_ptr<const Error> source);
  static WalMutationError columns(ColumnDataError source);
  static WalMutationError batch_position(uint32_t index, uint32_t count);
  static WalMutationError orphan_batch_member(uint32_t index, uint32_t count);

  std::string message() const override;
  const Error* cause() const override;

  Kind kind = Kind::Truncated;
  uint16_t operation = 0;  // UnknownOperation
  uint16_t version_found = 0;
  uint16_t flags_found = 0;
  uint32_t reserved_found = 0;  // the three reserved bytes as a 24-bit number
  uint64_t index = 0;           // NonFiniteVector, BatchPosition, OrphanBatchMember
  uint64_t count = 0;           // TrailingBytes, BatchPosition, OrphanBatchMember
  uint8_t value_type = 0;       // ValueKind, ValueLength
  uint64_t needed = 0;          // ValueLength
  uint64_t given = 0;           // ValueLength
  uint8_t byte = 0;             // Boolean
  uint32_t bits = 0;            // FieldBitmap
  std::shared_ptr<const Error> lexical_source;
  std::optional<ColumnDataError> columns_source;

  friend bool operator==(const WalMutationError& a, const WalMutationError& b) {
    return a.message() == b.message() && a.kind == b.kind;
  }
};

}  // namespace qe
