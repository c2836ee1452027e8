/*
 * Writes and reads checksummed log frames. A frame is either encoded in one step with a known
 * sequence, or opened, filled and closed in a shared buffer and stamped later, when its sequence
 * is known. Decoding checks lengths first and the checksum next, and only then hands out fields
 * and a view of the payload.
 */
#include "wal/wal_frame.h"

#include <limits>

#include "sys/checksum.h"

namespace qe {

std::string WalFrameErrorVariants::ChecksumMismatch::message() const {
  return "WAL checksum expected " + format_checksum(expected_checksum) + ", computed " +
         format_checksum(actual_checksum);
}

Result<void, WalFrameEncodeError> encode_wal_frame(ByteView payload, uint64_t sequence,
                                                   uint16_t kind, Bytes& out) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return Err(WalFrameEncodeError(payload.size()));
  }
  const size_t start = out.size();
  out.reserve(start + payload.size() + kWalFrameOverhead);
  append_u32(out, static_cast<uint32_t>(payload.size()));
  append_u64(out, sequence);
  append_u16(out, kind);
  append_bytes(out, payload);
  // Hashes from `start`, so frames already in `out` stay outside the checksum. A 5-byte payload
  // gives 19 covered bytes and a 27-byte frame.
  const uint64_t checksum = xxh3_64(out.data() + start, out.size() - start);
  append_u64(out, checksum);
  return Ok{};
}

void open_wal_frame(WalFrameBuffer& buffer, uint16_t kind) {
  // Keeps an offset, since `bytes` may move as the payload grows.
  buffer.frames.push_back({buffer.bytes.size(), 0, kind});
  buffer.bytes.resize(buffer.bytes.size() + kWalFrameHeaderBytes);
}

// Acts on the last frame, so one frame must be closed before the next is opened. With start 100
// and 119 bytes in the buffer the payload is 119 - 100 - 14 = 5, and room for the checksum brings
// the buffer to 127.
void close_wal_frame(WalFrameBuffer& buffer) {
  WalFrameBuffer::Frame& frame = buffer.frames.back();
  frame.payload_length = buffer.bytes.size() - frame.start - kWalFrameHeaderBytes;
  buffer.bytes.resize(buffer.bytes.size() + (kWalFrameOverhead - kWalFrameHeaderBytes));
}

void drop_open_wal_frame(WalFrameBuffer& buffer) {
  buffer.bytes.resize(buffer.frames.back().start);
  buffer.frames.pop_back();
}

void stamp_wal_frame(WalFrameBuffer& buffer, const WalFrameBuffer::Frame& frame, uint64_t sequence) {
  uint8_t* at = buffer.bytes.data() + frame.start;
  store_u32(at, static_cast<uint32_t>(frame.payload_length));
  store_u64(at + 4, sequence);
  store_u16(at + 12, frame.kind);
  const uint64_t covered = kWalFrameHeaderBytes + frame.payload_length;
  // Must come last, because the checksum covers the length, sequence and kind stored above.
  store_u64(at + covered, xxh3_64(at, covered));
}

Result<WalFrame, WalFrameError> decode_wal_frame(ByteView bytes) {
  const uint64_t available = bytes.size();
  if (available < kWalFrameHeaderBytes) {
    return Err(WalFrameError::header_truncated(kWalFrameHeaderBytes, available));
  }
  const uint32_t length = load_u32(bytes.data());
  // A u32 length plus 22 always fits a 64-bit byte count; the check stays for
  // the sake of the format's contract on narrower hosts.
  const uint64_t framed = uint64_t{length} + kWalFrameOverhead;
  if (framed < length) return Err(WalFrameError::length_overflow(length));
  // Keeps the checksum load below inside the buffer. Bytes beyond `framed` are ignored, and
  // framed_length tells the caller where the next frame starts.
  if (available < framed) {
    return Err(WalFrameError::body_truncated(length, framed, available));
  }
  const uint64_t covered = kWalFrameHeaderBytes + length;
  const uint64_t stored = load_u64(bytes.data() + covered);
  const uint64_t computed = xxh3_64(bytes.data(), covered);
  if (stored != computed) return Err(WalFrameError::checksum_mismatch(stored, computed));

  WalFrame frame;
  // No copy is made, so the buffer must outlive the frame.
  frame.payload = bytes.subspan(kWalFrameHeaderBytes, length);
  frame.payload_length = length;
  frame.sequence = load_u64(bytes.data() + 4);
  frame.kind = load_u16(bytes.data() + 12);
  frame.framed_length = framed;
  return frame;
}

}  // namespace qe
