// The frame scan of a whole log file: which frames are accepted, and why and
// where the scan stopped when it did not reach the end cleanly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/bytes.h"
#include "wal/wal_file_header.h"
#include "wal/wal_frame.h"

namespace qe {

// How a scan ended. The numbering is fixed: 0 to 3 are frame failures, 4 to 6
// sequence failures.
enum class WalScanEnd : uint8_t {
  HeaderTruncated = 0,
  LengthOverflow = 1,
  BodyTruncated = 2,
  ChecksumMismatch = 3,
  FirstSequenceMismatch = 4,
  SequenceGap = 5,
  SequenceRegression = 6,
  InvalidHeader = 7,
  Clean = 8,
  Missing = 9,
};

const char* wal_scan_end_name(WalScanEnd end);

// Why a scan stopped before the end of the file (the ends 0 to 6).
struct WalRecoveryStop {
  enum class Kind : uint8_t { Record, FirstSequenceMismatch, SequenceGap, SequenceRegression };
  Kind kind = Kind::Record;
  uint64_t location = 0;
  std::optional<WalFrameError> error;  // Record
  uint64_t expected = 0;               // sequence stops
  uint64_t actual = 0;                 // sequence stops

  // The debug form: the variant name and its fields by name, for example
  // "SequenceGap { expected: 4, actual: 6, location: 84 }".
  std::string describe() const;
};

// The end of a scan with its details; shared by WalScan and LoadedWal.
struct WalScanStatus {
  WalScanEnd end = WalScanEnd::Clean;
  std::optional<WalFileHeaderError> header_error;  // InvalidHeader
  std::optional<WalFrameError> frame_error;        // ends 0 to 3
  uint64_t location = 0;       // ends 0 to 6: where the stopping frame starts
  uint64_t framed_length = 0;  // BodyTruncated, ChecksumMismatch: L + 22
  uint64_t expected = 0;       // ends 4 to 6
  uint64_t actual = 0;         // ends 4 to 6
  bool later_frame_decodes = false;

  bool is_stop() const { return static_cast<uint8_t>(end) <= 6; }
  // The stop for the ends 0 to 6, none otherwise.
  std::optional<WalRecoveryStop> stop() const;
};

struct WalScan {
  std::vector<WalFrame> frames;  // accepted frames in file order
  WalScanStatus status;
  uint64_t base_sequence = 0;  // from the header; 0 when it did not read
};

// Scans a whole-file buffer. Never fails: every problem becomes the end.
WalScan scan_wal_frames(ByteView file);

}  // namespace qe
