// ManifestError: the error of all manifest work (format, registry rules,
// reading and writing the file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "manifest/epoch_identity.h"
#include "segment/file_frame.h"
#include "segment/segment_error.h"
#include "sys/segment_id.h"
#include "sys/error.h"
#include "sys/io_error.h"

namespace qe {

class ManifestError : public Error {
 public:
  enum class Kind : uint8_t {
    Io,
    Format,
    Decode,
    AheadOfLog,
    Segment,
    UnknownEpochAlias,
    UnknownSegmentEpoch,
  };

  static ManifestError io(std::string path, IoError source);
  static ManifestError format(FormatError error);
  static ManifestError decode(std::string text);
  static ManifestError ahead_of_log(uint64_t snapshot, uint64_t durable);
  static ManifestError segment(SegmentError error);
  static ManifestError unknown_epoch_alias(EpochIdentity alias);
  static ManifestError unknown_segment_epoch(SegmentId segment, uint64_t epoch);

  std::string message() const override;
  const Error* cause() const override;

  Kind kind = Kind::Decode;
  std::string path;                      // Io
  std::optional<IoError> io_source;      // Io
  std::optional<FormatError> format_error;
  std::string text;                      // Decode
  uint64_t snapshot = 0;                 // AheadOfLog
  uint64_t durable = 0;                  // AheadOfLog
  std::optional<SegmentError> segment_error;
  EpochIdentity alias;                   // UnknownEpochAlias
  SegmentId segment_id;                  // UnknownSegmentEpoch
  uint64_t epoch = 0;                    // UnknownSegmentEpoch
};

}  // namespace qe
