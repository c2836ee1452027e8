// One frame of "wal.qe": u32 payload length, u64 sequence, u16 kind, the
// payload and an XXH3-64 checksum over everything before it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

// Bytes of framing around every payload: 14 header bytes and the checksum.
inline constexpr uint64_t kWalFrameHeaderBytes = 14;
inline constexpr uint64_t kWalFrameOverhead = 22;

// A decoded frame; `payload` views the buffer it was decoded from.
struct WalFrame {
  ByteView payload;
  uint32_t payload_length = 0;
  uint64_t sequence = 0;
  uint16_t kind = 0;
  uint64_t framed_length = 0;  // payload_length + 22
};

struct WalFrameErrorVariants {
  struct HeaderTruncated {
    uint64_t needed = 0, available = 0;
    std::string message() const {
      return "WAL header needs " + std::to_string(needed) + " bytes, got " + std::to_string(available);
    }
  };
  struct LengthOverflow {
    uint64_t payload_length = 0;
    std::string message() const {
      return "WAL payload length " + std::to_string(payload_length) + " overflows framing";
    }
  };
  struct BodyTruncated {
    uint64_t payload_length = 0, record_length = 0;
    uint64_t actual = 0;  // bytes remaining
    std::string message() const {
      return "WAL payload length " + std::to_string(payload_length) + " needs " + std::to_string(record_length) +
             " framed bytes, got " + std::to_string(actual);
    }
  };
  struct ChecksumMismatch {
    uint64_t expected_checksum = 0;  // the stored value
    uint64_t actual_checksum = 0;    // the computed value
    std::string message() const;
  };
  using Value = std::variant<HeaderTruncated, LengthOverflow, BodyTruncated, ChecksumMismatch>;
};

class WalFrameError final : public ErrorVariant<WalFrameErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static WalFrameError header_truncated(uint64_t needed, uint64_t available) {
    return HeaderTruncated{needed, available};
  }
  static WalFrameError length_overflow(uint64_t payload_length) { return LengthOverflow{payload_length}; }
  static WalFrameError body_truncated(uint64_t payload_length, uint64_t record_length, uint64_t actual) {
    return BodyTruncated{payload_length, record_length, actual};
  }
  static WalFrameError checksum_mismatch(uint64_t expected, uint64_t actual) {
    return ChecksumMismatch{expected, actual};
  }
};

// An encoded payload too long for the u32 length field.
class WalFrameEncodeError : public Error {
 public:
  explicit WalFrameEncodeError(uint64_t length) : length(length) {}
  std::string message() const override { return "WAL payload length " + std::to_string(length) + " exceeds u32"; }
  uint64_t length = 0;
};

// Appends one frame to `out`; appends nothing when the payload is 2^32 bytes
// or longer.
[[nodiscard]] Result<void, WalFrameEncodeError> encode_wal_frame(ByteView payload,
                                                                 uint64_t sequence, uint16_t kind,
                                                                 Bytes& out);

// Frames laid out end to end in one buffer before their sequences are known:
// a frame's payload is written in place between room for its header and
// room for its checksum, and stamp_wal_frame fills both once the frame has
// its sequence. The bytes then equal what encode_wal_frame writes.
struct WalFrameBuffer {
  struct Frame {
    uint64_t start = 0;           // offset of the header
    uint64_t payload_length = 0;  // may exceed u32: refused when queued
    uint16_t kind = 0;
    uint64_t framed_length() const { return payload_length + kWalFrameOverhead; }
  };
  Bytes bytes;
  std::vector<Frame> frames;
};

// Opens a frame of `kind`: its payload goes to `buffer.bytes` from here until
// close_wal_frame (or drop_open_wal_frame, which takes it back out).
void open_wal_frame(WalFrameBuffer& buffer, uint16_t kind);
void close_wal_frame(WalFrameBuffer& buffer);
void drop_open_wal_frame(WalFrameBuffer& buffer);

// Writes the header and checksum of a closed frame whose payload fits u32.
void stamp_wal_frame(WalFrameBuffer& buffer, const WalFrameBuffer::Frame& frame, uint64_t sequence);

// Decodes the frame at the start of `bytes` (the bytes available from the
// frame's position to the end of the buffer).
[[nodiscard]] Result<WalFrame, WalFrameError> decode_wal_frame(ByteView bytes);

}  // namespace qe
