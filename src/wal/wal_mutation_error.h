// WalMutationError: every failure of encoding or decoding a log payload, and
// of applying a decoded record during replay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "segment/column_errors.h"
#include "sys/error.h"

namespace qe {

// One struct per failure, with whatever data its message() needs. Value and Kind below list the
// structs in the same order, and WalMutationError::kind() depends on that, so a new variant goes
// at the same place in both.
struct WalMutationErrorVariants {
  // Met when decode_wal_mutation_payload gets a kind outside 1 to 8, and when
  // split_wal_batch_into_members finds a record that is not a kind 7 document.
  struct UnknownOperation {
    uint16_t operation = 0;
    std::string message() const { return "WAL mutation operation " + std::to_string(operation) + " is unknown"; }
  };
  // Replay reports this when a kind 9 record does not fit its transaction, or when a committed
  // transaction is interrupted or left without its last member.
  struct TransactionBinding {
    static std::string message() { return "invalid transaction binding"; }
  };
  // A count or length above 2^32 − 1, which the u32 field in the payload cannot hold.
  struct LengthOverflow {
    static std::string message() { return "WAL mutation payload length overflow"; }
  };
  // A field needs more bytes than the payload has left.
  struct Truncated {
    static std::string message() { return "WAL mutation payload is truncated"; }
  };
  struct Version {
    uint16_t version_found = 0;
    std::string message() const {
      return "WAL mutation payload version " + std::to_string(version_found) + " is unsupported";
    }
  };
  // The u16 that follows the version in the common prefix; the decoders accept only 0 there.
  struct Flags {
    uint16_t flags_found = 0;
    std::string message() const;
  };
  struct Reserved {
    uint32_t reserved_found = 0;  // the three reserved bytes as a 24-bit number
    std::string message() const;
  };
  // Raised in both directions: for a stored coordinate count of 0, and for a document to be
  // encoded without coordinates.
  struct EmptyVector {
    static std::string message() { return "WAL upsert vector is empty"; }
  };
  struct EmptyDelete {
    static std::string message() { return "WAL delete document list is empty"; }
  };
  // `index` counts from 0 and names the first NaN or infinity, since the check stops there.
  struct NonFiniteVector {
    uint64_t index = 0;
    std::string message() const {
      return "WAL upsert vector coordinate " + std::to_string(index) + " is non-finite";
    }
  };
  struct ValueKind {
    uint8_t value_type = 0;
    std::string message() const { return "WAL metadata value kind " + std::to_string(value_type) + " is unknown"; }
  };
  struct ValueLength {
    uint8_t value_type = 0;
    uint64_t needed = 0, given = 0;
    std::string message() const {
      return "WAL metadata value kind " + std::to_string(value_type) + " needs " + std::to_string(needed) +
             " bytes, got " + std::to_string(given);
    }
  };
  struct Boolean {
    uint8_t byte = 0;
    std::string message() const {
      return "WAL metadata Boolean byte " + std::to_string(byte) + " is not canonical zero or one";
    }
  };
  struct Utf8 {
    static std::string message() { return "WAL metadata string is not valid UTF-8"; }
  };
  // `count` is what remains after the last field was read, so a payload longer than its fields is
  // refused rather than partly ignored.
  struct TrailingBytes {
    uint64_t count = 0;
    std::string message() const {
      return "WAL mutation payload has " + std::to_string(count) + " trailing bytes";
    }
  };
  // Holds just the unknown bits, not the whole bitmap: a stored 33 (32 + 1) is reported as
  // 0x00000020.
  struct FieldBitmap {
    uint32_t bits = 0;
    std::string message() const;
  };
  // The lexical index error that replay met.
  struct Lexical : WrapsError<> {
    std::string message() const { return "WAL lexical replay failed: " + inner(); }
  };
  struct Columns {
    ColumnDataError source;
    std::string message() const { return "WAL column replay failed: " + source.message(); }
    // Points into this object, so the pointer is good only while this error lives and is not moved
    // or assigned over.
    const Error* cause() const { return &source; }
  };
  // A batch has at least 2 members and the index counts from 0, so both "0 of 1" and "2 of 2" are
  // refused.
  struct BatchPosition {
    uint64_t index = 0, count = 0;
    std::string message() const {
      return "WAL batch member " + std::to_string(index) + " of " + std::to_string(count) +
             " is not a valid position";
    }
  };
  // The position is valid by itself but does not follow what replay holds. With members 0 and 1 of
  // 4 pending, "3 of 4" skips one and "2 of 5" disagrees on the count; both end here.
  struct OrphanBatchMember {
    uint64_t index = 0, count = 0;
    std::string message() const {
      return "WAL batch member " + std::to_string(index) + " of " + std::to_string(count) +
             " continues no earlier member";
    }
  };
  using Value = std::variant<UnknownOperation, TransactionBinding, LengthOverflow, Truncated, Version, Flags,
                             Reserved, EmptyVector, EmptyDelete, NonFiniteVector, ValueKind, ValueLength, Boolean,
                             Utf8, TrailingBytes, FieldBitmap, Lexical, Columns, BatchPosition, OrphanBatchMember>;
  // The variants in order, for tables of expected failures.
  enum class Kind : uint8_t {
    // No enumerator has an explicit value, so each equals its struct's index in Value: Truncated
    // is 3 and FieldBitmap is 15 in both lists.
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
};

// The factories below build a variant struct and let the inherited constructors convert it, so
// callers need not name the structs.
class WalMutationError final : public ErrorVariant<WalMutationErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // A default-constructed error is a real failure, Truncated, not a "no error" state.
  WalMutationError() : ErrorVariant(Truncated{}) {}
  static WalMutationError unknown_operation(uint16_t kind) { return UnknownOperation{kind}; }
  static WalMutationError transaction_binding() { return TransactionBinding{}; }
  static WalMutationError length_overflow() { return LengthOverflow{}; }
  static WalMutationError truncated() { return Truncated{}; }
  static WalMutationError version(uint16_t version) { return Version{version}; }
  static WalMutationError flags(uint16_t reserved) { return Flags{reserved}; }
  static WalMutationError reserved(uint32_t bytes24) { return Reserved{bytes24}; }
  static WalMutationError empty_vector() { return EmptyVector{}; }
  static WalMutationError empty_delete() { return EmptyDelete{}; }
  static WalMutationError non_finite_vector(uint64_t index) { return NonFiniteVector{index}; }
  static WalMutationError value_kind(uint8_t type) { return ValueKind{type}; }
  static WalMutationError value_length(uint8_t type, uint64_t needed, uint64_t given) {
    return ValueLength{type, needed, given};
  }
  static WalMutationError boolean(uint8_t byte) { return Boolean{byte}; }
  static WalMutationError utf8() { return Utf8{}; }
  static WalMutationError trailing_bytes(uint64_t count) { return TrailingBytes{count}; }
  static WalMutationError field_bitmap(uint32_t bits) { return FieldBitmap{bits}; }
  // The inner braces fill the WrapsError base and the outer ones Lexical itself. The source is
  // held by shared pointer.
  static WalMutationError lexical(std::shared_ptr<const Error> source) { return Lexical{{std::move(source)}}; }
  static WalMutationError columns(ColumnDataError source) { return Columns{std::move(source)}; }
  static WalMutationError batch_position(uint32_t index, uint32_t count) { return BatchPosition{index, count}; }
  static WalMutationError orphan_batch_member(uint32_t index, uint32_t count) {
    return OrphanBatchMember{index, count};
  }

  // A plain cast with no table behind it, correct only while Kind and Value keep the same order.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Compares the printed text and the kind, so wrapped errors count as equal when their messages
  // agree, even if they are separate objects.
  friend bool operator==(const WalMutationError& a, const WalMutationError& b) {
    return a.message() == b.message() && a.kind() == b.kind();
  }
};

}  // namespace qe
