// A log record kept in memory after it was written or read back: a shared
// buffer and the byte range of the record's whole frame inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"
#include "wal/wal_frame.h"

namespace qe {

struct RetainedWalRecord {
  // Records of one append share one buffer; records read back at open own
  // one each.
  std::shared_ptr<const Bytes> bytes;
  uint64_t sequence = 0;
  uint64_t start = 0;  // the frame is bytes[start, end)
  uint64_t end = 0;
  uint16_t kind = 0;
};

// The failure of reading a retained record back out of its buffer.
class VisibleWalError : public Error {
 public:
  enum class Kind : uint8_t { InvalidEncodedRange, Record };

  static VisibleWalError invalid_range(uint64_t start, uint64_t end, uint64_t available);
  explicit VisibleWalError(WalFrameError frame) : kind(Kind::Record), frame(std::move(frame)) {}

  std::string message() const override;
  const Error* cause() const override { return frame ? &*frame : nullptr; }

  Kind kind = Kind::InvalidEncodedRange;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t available = 0;
  std::optional<WalFrameError> frame;  // Record

 private:
  VisibleWalError() = default;
};

// Decodes the record's frame over bytes[start, end). The returned payload
// views the record's buffer, which the record keeps alive.
[[nodiscard]] Result<WalFrame, VisibleWalError> decode_retained_wal_record(
    const RetainedWalRecord& record);

}  // namespace qe
