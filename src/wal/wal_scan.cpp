/*
 * Walks a log image from its header frame by frame and accepts frames for as long as they decode
 * and carry the expected sequence. The first problem ends the walk and is recorded in the status,
 * while the frames accepted before it stay in the result, so a caller gets a usable prefix
 * together with the reason it ends. The status can then be narrowed to a stop record, which has a
 * printable form for messages.
 */
#include "wal/wal_scan.h"

#include <limits>

namespace qe {

// The switch has no default, so a compiler can warn when a new end lacks a name; the last return
// serves values outside the enumeration.
const char* wal_scan_end_name(WalScanEnd end) {
  switch (end) {
    case WalScanEnd::HeaderTruncated: return "HeaderTruncated";
    case WalScanEnd::LengthOverflow: return "LengthOverflow";
    case WalScanEnd::BodyTruncated: return "BodyTruncated";
    case WalScanEnd::ChecksumMismatch: return "ChecksumMismatch";
    case WalScanEnd::FirstSequenceMismatch: return "FirstSequenceMismatch";
    case WalScanEnd::SequenceGap: return "SequenceGap";
    case WalScanEnd::SequenceRegression: return "SequenceRegression";
    case WalScanEnd::InvalidHeader: return "InvalidHeader";
    case WalScanEnd::Clean: return "Clean";
    case WalScanEnd::Missing: return "Missing";
  }
  return "Unknown";
}

std::string WalRecoveryStop::describe() const {
  auto sequence_stop = [&](const char* name) {
    return std::string(name) + " { expected: " + std::to_string(expected) +
           ", actual: " + std::to_string(actual) + ", location: " + std::to_string(location) +
           " }";
  };
  switch (kind) {
    case Kind::Record:
      // A record stop without an error prints an empty error text.
      return "Record { location: " + std::to_string(location) +
             ", error: " + (error ? error->message() : std::string()) + " }";
    case Kind::FirstSequenceMismatch: return sequence_stop("FirstSequenceMismatch");
    case Kind::SequenceGap: return sequence_stop("SequenceGap");
    case Kind::SequenceRegression: return sequence_stop("SequenceRegression");
  }
  return "Unknown";
}

std::optional<WalRecoveryStop> WalScanStatus::stop() const {
  if (!is_stop()) return std::nullopt;
  WalRecoveryStop stop;
  stop.location = location;
  switch (end) {
    case WalScanEnd::FirstSequenceMismatch:
      stop.kind = WalRecoveryStop::Kind::FirstSequenceMismatch;
      break;
    case WalScanEnd::SequenceGap: stop.kind = WalRecoveryStop::Kind::SequenceGap; break;
    case WalScanEnd::SequenceRegression:
      stop.kind = WalRecoveryStop::Kind::SequenceRegression;
      break;
    // After the guard above only the frame failures get here. They carry the frame error and leave
    // `expected` and `actual` at 0.
    default:
      stop.kind = WalRecoveryStop::Kind::Record;
      stop.error = frame_error;
      return stop;
  }
  stop.expected = expected;
  stop.actual = actual;
  return stop;
}

namespace {

WalScanEnd end_of_frame_error(const WalFrameError& e) {
  if (e.is<WalFrameError::LengthOverflow>()) return WalScanEnd::LengthOverflow;
  if (e.is<WalFrameError::BodyTruncated>()) return WalScanEnd::BodyTruncated;
  if (e.is<WalFrameError::ChecksumMismatch>()) return WalScanEnd::ChecksumMismatch;
  // Every kind not tested above lands here, so a new kind of frame error needs its own test.
  return WalScanEnd::HeaderTruncated;
}

// Whether a whole frame decodes at `offset`, when the offset lies inside the
// file; used to tell a torn tail from damage in the middle of the log.
bool frame_decodes_at(ByteView file, uint64_t position, uint64_t framed_length) {
  // Subtracting avoids an overflow in `position` + `framed_length`, and needs `position` to lie
  // within the file. With 200 bytes and `position` 120, a length of 90 is refused because only 80
  // remain.
  if (framed_length > file.size() - position) return false;
  const uint64_t offset = position + framed_length;
  // A frame that ends exactly at the end of the file has no successor.
  if (offset >= file.size()) return false;
  // Only decoding counts; the sequence of the later frame is not compared.
  return decode_wal_frame(file.subspan(offset)).ok();
}

}  // namespace

WalScan scan_wal_frames(ByteView file) {
  WalScan scan;
  auto base = read_wal_file_header(file);
  if (!base.ok()) {
    scan.status.end = WalScanEnd::InvalidHeader;
    scan.status.header_error = std::move(base).error();
    return scan;
  }
  scan.base_sequence = base.value();

  uint64_t position = kWalFileHeaderBytes;
  uint64_t expected = scan.base_sequence;
  // `position` is at the start of a frame on every pass. A file with nothing after its header
  // skips the loop and ends Clean without frames.
  while (position < file.size()) {
    auto decoded = decode_wal_frame(file.subspan(position));
    if (!decoded.ok()) {
      const WalFrameError& error = decoded.error();
      WalScanStatus& s = scan.status;
      s.end = end_of_frame_error(error);
      s.location = position;
      if (const auto* body = error.as<WalFrameError::BodyTruncated>()) {
        s.framed_length = body->record_length;
      } else if (error.is<WalFrameError::ChecksumMismatch>()) {
        // The length is widened before the addition so that the sum cannot wrap at 32 bits.
        s.framed_length = uint64_t{load_u32(file.data() + position)} + kWalFrameOverhead;
        s.later_frame_decodes = frame_decodes_at(file, position, s.framed_length);
      }
      // `error` refers into `decoded`, which ends with this pass, so the status keeps a copy.
      s.frame_error = error;
      return scan;
    }
    const WalFrame& frame = decoded.value();
    if (frame.sequence != expected) {
      WalScanStatus& s = scan.status;
      // With no frame accepted yet, the mismatch is against the header's base sequence. Later, if
      // 6 is expected, a 7 is a gap, and a 5 is a regression.
      if (scan.frames.empty()) {
        s.end = WalScanEnd::FirstSequenceMismatch;
      } else {
        s.end = frame.sequence > expected ? WalScanEnd::SequenceGap
                                          : WalScanEnd::SequenceRegression;
      }
      s.location = position;
      s.expected = expected;
      s.actual = frame.sequence;
      s.later_frame_decodes = frame_decodes_at(file, position, frame.framed_length);
      return scan;
    }
    scan.frames.push_back(frame);
    // Stays at the maximum instead of wrapping to 0.
    if (expected != std::numeric_limits<uint64_t>::max()) ++expected;
    position += frame.framed_length;
  }
  scan.status.end = WalScanEnd::Clean;
  return scan;
}

}  // namespace qe
