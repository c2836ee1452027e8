// EpochSwitchError: the error of dropping epochs and switching the published
// alias. Fingerprints print as 16 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/segment_id.h"
#include "sys/error.h"
#include "sys/store_error.h"

namespace qe {

class EpochSwitchError final : public Error {
 public:
  enum class Kind : uint8_t {
    Store,                // store
    NoRetainedSet,        // embedding, tokenizer
    Incomplete,           // embedding, tokenizer, missing, unexpected
    MissingIdentity,      // embedding, segment, row
    NoRetainedSegments,   // embedding
    Published,            // embedding
    UnsealedWal,          // active_rows, absorbed, durable_end
    DroppedBytesOverflow,
  };

  Kind kind = Kind::DroppedBytesOverflow;
  std::optional<StoreError> store;
  uint64_t embedding = 0, tokenizer = 0;
  uint64_t missing = 0, unexpected = 0;
  SegmentId segment{};
  uint64_t row = 0;
  uint64_t active_rows = 0, absorbed = 0, durable_end = 0;

  static EpochSwitchError unit(Kind kind);
  static EpochSwitchError from_store(StoreError error);
  static EpochSwitchError no_retained_set(uint64_t embedding, uint64_t tokenizer);
  static EpochSwitchError incomplete(uint64_t embedding, uint64_t tokenizer, uint64_t missing,
                                     uint64_t unexpected);
  static EpochSwitchError missing_identity(uint64_t embedding, SegmentId segment, uint64_t row);
  static EpochSwitchError no_retained_segments(uint64_t embedding);
  static EpochSwitchError published(uint64_t embedding);
  static EpochSwitchError unsealed_wal(uint64_t active_rows, uint64_t absorbed, uint64_t durable_end);

  std::string message() const override;
  const Error* cause() const override { return store ? &*store : nullptr; }
};

}  // namespace qe
