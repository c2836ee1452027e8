// The failure status of the lexical engine and its pooled worker, and the
// category byte of a categorized failure.
#pragma once

#include <cstdint>
#include <string>

#include "sys/interrupt.h"
#include "sys/store_error.h"

namespace qe {

// One byte: 0..18 `Store` with the StoreErrorKind of that value; 19 Scan,
// 20 Graph, 21 Segment, 22 Lexical, 23 Invariant, 24 Caller.
class LexicalFailureCategory {
 public:
  static constexpr uint8_t kScan = 19, kGraph = 20, kSegment = 21, kLexical = 22, kInvariant = 23,
                           kCaller = 24;

  static LexicalFailureCategory store(StoreErrorKind kind) { return LexicalFailureCategory(static_cast<uint8_t>(kind)); }
  static LexicalFailureCategory scan() { return LexicalFailureCategory(kScan); }
  static LexicalFailureCategory graph() { return LexicalFailureCategory(kGraph); }
  static LexicalFailureCategory segment() { return LexicalFailureCategory(kSegment); }
  static LexicalFailureCategory lexical() { return LexicalFailureCategory(kLexical); }
  static LexicalFailureCategory invariant() { return LexicalFailureCategory(kInvariant); }
  static LexicalFailureCategory caller() { return LexicalFailureCategory(kCaller); }
  // None for bytes above 24.
  static bool from_byte(uint8_t byte, LexicalFailureCategory* out);

  uint8_t byte() const { return byte_; }
  bool is_store() const { return byte_ < kStoreErrorKindCount; }
  StoreErrorKind store_kind() const { return static_cast<StoreErrorKind>(byte_); }
  // "Scan", "Graph", ...; a store category as "Store(Io)".
  std::string name() const;
  bool operator==(const LexicalFailureCategory&) const = default;

 private:
  explicit LexicalFailureCategory(uint8_t byte) : byte_(byte) {}
  uint8_t byte_;
};

struct LexicalStatus {
  static constexpr uint8_t kDeadlineExpired = 8, kCancelled = 9, kStoreClose = 10,
                           kWorkerFailureOwned = 11, kWorkerFailureFixed = 12, kCategorized = 13;
  static constexpr uint8_t kVectorLeg = 0, kLexicalLeg = 1;

  uint8_t tag = kCancelled;
  uint8_t category = 0;  // a LexicalFailureCategory byte for tag 13, else 0
  uint8_t reserved = 0;  // always 0
  std::string message;   // tags 11 to 13
  uint8_t leg = kLexicalLeg;  // the leg a status of tags 11 to 13 names

  bool is_stop() const { return tag == kDeadlineExpired || tag == kCancelled || tag == kStoreClose; }
  bool operator==(const LexicalStatus&) const = default;
};

// Tag 11: a worker that could not take or report a job.
[[nodiscard]] LexicalStatus lexical_worker_failure(std::string message, uint8_t leg = LexicalStatus::kLexicalLeg);
// Tag 12: a fault inside a leg, contained.
[[nodiscard]] LexicalStatus lexical_leg_panicked(std::string message, uint8_t leg = LexicalStatus::kLexicalLeg);
// Tag 13.
[[nodiscard]] LexicalStatus lexical_leg_failed(LexicalFailureCategory category, std::string message,
                                               uint8_t leg = LexicalStatus::kLexicalLeg);
// Tags 8 (deadline), 9 (cancelled) and 10 (store close), partial flag 0.
[[nodiscard]] LexicalStatus lexical_leg_stopped(InterruptReason reason);

}  // namespace qe
