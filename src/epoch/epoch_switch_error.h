// EpochSwitchError: the error of dropping epochs and switching the published
// alias. Fingerprints print as 16 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/segment_id.h"
#include "sys/store_error.h"
#include "sys/template_text.h"

namespace qe {

// Builds the errors of an epoch switch or drop as one closed set of cases. Each nested struct
// holds the values of one failure and formats its own message from them, so no text is built until
// message() is called. EpochSwitchError wraps one case at a time: its static functions fill in the
// struct, and kind() tells callers which case is held without visiting the variant. The order of
// the alternatives in Value is shared state of a sort, since kind() depends on it.
struct EpochSwitchErrorVariants {
  // The store's text passes through unchanged, with nothing added about epochs.
  struct Store : HoldsError<StoreError> {
    std::string message() const { return error.message(); }
  };
  struct NoRetainedSet {
    uint64_t embedding = 0, tokenizer = 0;
    std::string message() const {
      return fill_template("epoch alias ({}, {}) has no retained segment set", format_hex64(embedding),
                           format_hex64(tokenizer));
    }
  };
  struct Incomplete {
    uint64_t embedding = 0, tokenizer = 0;
    // These are counts, so they print in decimal, unlike the two fingerprints above.
    uint64_t missing = 0, unexpected = 0;
    std::string message() const {
      return fill_template(
          "epoch alias ({}, {}) is incomplete: {} published revisions missing and {} unexpected target revisions",
          format_hex64(embedding), format_hex64(tokenizer), missing, unexpected);
    }
  };
  struct MissingIdentity {
    uint64_t embedding = 0;
    SegmentId segment{};
    uint64_t row = 0;
    std::string message() const {
      return fill_template("embedding epoch {} segment {} live row {} has no document identity",
                           format_hex64(embedding), segment.hex(), row);
    }
  };
  struct NoRetainedSegments {
    uint64_t embedding = 0;
    std::string message() const {
      return fill_template("embedding epoch {} has no retained segments", format_hex64(embedding));
    }
  };
  struct Published {
    uint64_t embedding = 0;
    std::string message() const {
      return fill_template("published embedding epoch {} cannot be dropped", format_hex64(embedding));
    }
  };
  struct UnsealedWal {
    // With active_rows 0, absorbed 40 and durable_end 42, the active segment is empty but the
    // manifest still trails the log.
    uint64_t active_rows = 0, absorbed = 0, durable_end = 0;
    std::string message() const {
      return fill_template(
          "epoch transition requires a sealed WAL: active rows {}, manifest absorbed through {}, durable WAL end {}",
          active_rows, absorbed, durable_end);
    }
  };
  struct DroppedBytesOverflow {
    static std::string message() { return "dropped epoch segment bytes exceed u64"; }
  };
  using Value = std::variant<Store, NoRetainedSet, Incomplete, MissingIdentity, NoRetainedSegments, Published,
                             UnsealedWal, DroppedBytesOverflow>;
  // Must list the same names in the same order as Value. Incomplete is alternative 2 in both; a
  // case inserted in only one of them would shift every later kind.
  enum class Kind : uint8_t {
    Store,
    NoRetainedSet,
    Incomplete,
    MissingIdentity,
    NoRetainedSegments,
    Published,
    UnsealedWal,
    DroppedBytesOverflow,
  };
};

class EpochSwitchError final : public ErrorVariant<EpochSwitchErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // Store here is the error alternative, not the store class that begin_epoch_transition takes.
  static EpochSwitchError from_store(StoreError error) { return Store{std::move(error)}; }
  static EpochSwitchError no_retained_set(uint64_t embedding, uint64_t tokenizer) {
    return NoRetainedSet{embedding, tokenizer};
  }
  // All four arguments share one type, so the compiler cannot catch a swap; they follow the field
  // order of Incomplete.
  static EpochSwitchError incomplete(uint64_t embedding, uint64_t tokenizer, uint64_t missing, uint64_t unexpected) {
    return Incomplete{embedding, tokenizer, missing, unexpected};
  }
  static EpochSwitchError missing_identity(uint64_t embedding, SegmentId segment, uint64_t row) {
    return MissingIdentity{embedding, segment, row};
  }
  static EpochSwitchError no_retained_segments(uint64_t embedding) { return NoRetainedSegments{embedding}; }
  static EpochSwitchError published(uint64_t embedding) { return Published{embedding}; }
  static EpochSwitchError unsealed_wal(uint64_t active_rows, uint64_t absorbed, uint64_t durable_end) {
    return UnsealedWal{active_rows, absorbed, durable_end};
  }
  static EpochSwitchError dropped_bytes_overflow() { return DroppedBytesOverflow{}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace qe
