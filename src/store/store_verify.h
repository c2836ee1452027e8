// Offline integrity check of a store directory (behind qe_verify).
//
// verify_store reads "manifest.qe", checks every segment file the manifest
// lists completely (header, every region checksum, the whole-file trailer,
// every region body), reads and scans "wal.qe", checks that the manifest and
// the log cover each other, replays the log into a throwaway active segment
// and reads "purge.qe". Each problem becomes one finding and checking goes
// on; only problems with the directory itself end the call with an error.
// It takes no lock and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "segment/file_system.h"
#include "segment/segment_error.h"
#include "segment/segment_reader.h"
#include "store/store_path_error.h"
#include "sys/result.h"

namespace qe {

// The C result carries the value + 1.
enum class VerifyFindingKind : uint8_t {
  StoreConsistency = 0,
  ManifestInvalid = 1,
  ManifestAheadOfWal = 2,
  SegmentMissing = 3,
  SegmentUnreadable = 4,
  SegmentMetadataMismatch = 5,
  RegionChecksum = 6,
  SegmentContentInvalid = 7,
  WalMissing = 8,
  WalUnreadable = 9,
  WalTruncated = 10,
  WalReplayFailed = 11,
  FileIo = 12,
  PurgeIntentInvalid = 13,
};

[[nodiscard]] const char* verify_finding_kind_name(VerifyFindingKind kind);

struct VerifyFinding {
  VerifyFindingKind kind = VerifyFindingKind::StoreConsistency;
  std::string file;  // relative to the store directory
  std::optional<uint64_t> position;
  std::string message;
  friend bool operator==(const VerifyFinding&, const VerifyFinding&) = default;
};

struct VerifyReport {
  std::vector<VerifyFinding> findings;  // in the order they were found
  uint64_t manifest_generation = 0;     // 0 without a usable manifest
  uint64_t segments_examined = 0;       // manifest segment entries looked at
  uint64_t wal_records_accepted = 0;    // 0 when the log was not scanned
};

// Appends one finding; the file name is copied, the message moved in.
void push_verify_finding(std::vector<VerifyFinding>& findings, VerifyFindingKind kind, std::string_view file,
                         std::optional<uint64_t> position, std::string message);

// Re-hashes every region against its directory checksum, then checks the
// whole-file trailer.
[[nodiscard]] Result<void, SegmentError> verify_segment_trailer_and_regions(const SealedSegment& segment);

// How a region is named in a RegionChecksum finding: the kind's name for
// kinds 1 to 14, "VectorSpaceN" for 4096, otherwise "region {}".
[[nodiscard]] std::string verify_region_label(RegionKind kind);

// Fails only when the directory is missing, not a directory or cannot be
// listed (and, in principle, when the default tokenizer cannot be built).
[[nodiscard]] Result<VerifyReport, StorePathError> verify_store(StoreFileSystem& fs, std::string_view store_path);

}  // namespace qe
