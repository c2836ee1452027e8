// ManifestError: the error of all manifest work (format, registry rules,
// reading and writing the file).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "manifest/epoch_identity.h"
#include "segment/file_frame.h"
#include "segment/segment_error.h"
#include "sys/bytes.h"
#include "sys/segment_id.h"
#include "sys/error.h"
#include "sys/io_error.h"

namespace qe {

// The alternatives of a manifest error, one struct per failure, each owning its data and building
// its own message. The struct is the parameter of ErrorVariant, so a new failure needs a struct
// here and an entry in Value.
struct ManifestErrorVariants {
  struct Io {
    std::string path;
    IoError source;
    std::string message() const { return "manifest I/O " + path + ": " + source.message(); }
    // Points into this alternative, so the cause lives no longer than the error that holds it.
    const Error* cause() const { return &source; }
  };
  // Passes the wrapped text through without a prefix, whereas Segment puts its own words in front.
  struct Format : HoldsError<FormatError> {
    std::string message() const { return error.message(); }
  };
  // Stands first in Value, so a default-constructed Value holds a Decode with empty text.
  struct Decode {
    std::string text;
    std::string message() const { return "manifest decode failed: " + text; }
  };
  struct AheadOfLog {
    // With snapshot 120 and durable 100 the message reads "manifest log sequence 120 is ahead of
    // durable WAL end 100".
    uint64_t snapshot = 0, durable = 0;
    std::string message() const {
      return "manifest log sequence " + std::to_string(snapshot) + " is ahead of durable WAL end " +
             std::to_string(durable);
    }
  };
  struct Segment : HoldsError<SegmentError> {
    std::string message() const { return "manifest segment validation failed: " + error.message(); }
  };
  struct UnknownEpochAlias {
    EpochIdentity alias;
    std::string message() const {
      return "manifest epoch alias (" + format_hex64(alias.embedding) + ", " + format_hex64(alias.tokenizer) +
             ") does not name a registry entry";
    }
  };
  struct UnknownSegmentEpoch {
    SegmentId segment_id;
    uint64_t epoch = 0;
    std::string message() const {
      return "manifest segment " + segment_id.hex() + " names unknown embedding epoch " + format_hex64(epoch);
    }
  };
  using Value = std::variant<Decode, Io, Format, AheadOfLog, Segment, UnknownEpochAlias, UnknownSegmentEpoch>;
};

// Each factory returns one alternative, which becomes a ManifestError through the inherited
// constructors. Code that needs the details asks for an alternative with as<>(), as
// manifest_replaced_before_failure does with Io.
class ManifestError final : public ErrorVariant<ManifestErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  // The path is more than message text: after a failed write it shows which step failed.
  static ManifestError io(std::string path, IoError source) { return Io{std::move(path), std::move(source)}; }
  static ManifestError format(FormatError error) { return Format{std::move(error)}; }
  static ManifestError decode(std::string text) { return Decode{std::move(text)}; }
  static ManifestError ahead_of_log(uint64_t snapshot, uint64_t durable) { return AheadOfLog{snapshot, durable}; }
  static ManifestError segment(SegmentError error) { return Segment{std::move(error)}; }
  static ManifestError unknown_epoch_alias(EpochIdentity alias) { return UnknownEpochAlias{alias}; }
  static ManifestError unknown_segment_epoch(SegmentId segment, uint64_t epoch) {
    return UnknownSegmentEpoch{segment, epoch};
  }
};

}  // namespace qe
