// A log record kept in memory after it was written or read back: a shared
// buffer and the byte range of the record's whole frame inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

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
struct VisibleWalErrorVariants {
  struct InvalidEncodedRange {
    uint64_t start = 0, end = 0, available = 0;
    std::string message() const {
      return "visible WAL encoded range " + std::to_string(start) + ".." + std::to_string(end) + " exceeds " +
             std::to_string(available) + " bytes";
    }
  };
  struct Record {
    WalFrameError frame;
    std::string message() const { return "visible WAL record: " + frame.message(); }
    const Error* cause() const { return &frame; }
  };
  using Value = std::variant<InvalidEncodedRange, Record>;
};

class VisibleWalError final : public ErrorVariant<VisibleWalErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static VisibleWalError invalid_range(uint64_t start, uint64_t end, uint64_t available) {
    return InvalidEncodedRange{start, end, available};
  }
  explicit VisibleWalError(WalFrameError frame) : ErrorVariant(Record{std::move(frame)}) {}
};

// Decodes the record's frame over bytes[start, end). The returned payload
// views the record's buffer, which the record keeps alive.
[[nodiscard]] Result<WalFrame, VisibleWalError> decode_retained_wal_record(
    const RetainedWalRecord& record);

}  // namespace qe
