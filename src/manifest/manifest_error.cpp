/*
 * Builds a manifest error from a kind tag plus a set of fields, and turns it back into text and a
 * cause. Each factory starts from a default error, sets the tag and fills the fields that belong
 * to it; message() and cause() later switch on the tag to decide which fields to read. Fields of
 * other kinds keep their defaults, so a new kind needs a factory, a case in message() and, if it
 * wraps another error, a case in cause().
 */
#include "manifest/manifest_error.h"

#include "sys/bytes.h"

namespace qe {

using K = ManifestError::Kind;

ManifestError ManifestError::io(std::string path, IoError source) {
  ManifestError e;
  e.kind = K::Io;
  e.path = std::move(path);
  e.io_source = std::move(source);
  return e;
}
ManifestError ManifestError::format(FormatError error) {
  ManifestError e;
  e.kind = K::Format;
  e.format_error = std::move(error);
  return e;
}
ManifestError ManifestError::decode(std::string text) {
  ManifestError e;
  e.kind = K::Decode;
  e.text = std::move(text);
  return e;
}
ManifestError ManifestError::ahead_of_log(uint64_t snapshot, uint64_t durable) {
  ManifestError e;
  e.kind = K::AheadOfLog;
  e.snapshot = snapshot;
  e.durable = durable;
  return e;
}
ManifestError ManifestError::segment(SegmentError error) {
  ManifestError e;
  e.kind = K::Segment;
  e.segment_error = std::move(error);
  return e;
}
ManifestError ManifestError::unknown_epoch_alias(EpochIdentity alias) {
  ManifestError e;
  e.kind = K::UnknownEpochAlias;
  e.alias = alias;
  return e;
}
ManifestError ManifestError::unknown_segment_epoch(SegmentId segment, uint64_t epoch) {
  ManifestError e;
  e.kind = K::UnknownSegmentEpoch;
  e.segment_id = segment;
  e.epoch = epoch;
  return e;
}

std::string ManifestError::message() const {
  switch (kind) {
    case K::Io:
      // The source is optional, so an unset one gives the path with an empty tail instead of being
      // dereferenced.
      return "manifest I/O " + path + ": " + (io_source ? io_source->message() : std::string());
    case K::Format: return format_error ? format_error->message() : std::string();
    case K::Decode: return "manifest decode failed: " + text;
    case K::AheadOfLog:
      return "manifest log sequence " + std::to_string(snapshot) +
             " is ahead of durable WAL end " + std::to_string(durable);
    case K::Segment:
      return "manifest segment validation failed: " +
             (segment_error ? segment_error->message() : std::string());
    case K::UnknownEpochAlias:
      return "manifest epoch alias (" + format_hex64(alias.embedding) + ", " +
             format_hex64(alias.tokenizer) + ") does not name a registry entry";
    case K::UnknownSegmentEpoch:
      return "manifest segment " + segment_id.hex() + " names unknown embedding epoch " +
             format_hex64(epoch);
  }
  return "manifest error";
}

// The pointer leads into this object's own optional, so it must not be used after the error is
// destroyed or assigned to. Kinds that carry plain values fall to the default and have no cause.
const Error* ManifestError::cause() const {
  switch (kind) {
    case K::Io: return io_source ? &*io_source : nullptr;
    case K::Format: return format_error ? &*format_error : nullptr;
    case K::Segment: return segment_error ? &*segment_error : nullptr;
    default: return nullptr;
  }
}

}  // namespace qe
