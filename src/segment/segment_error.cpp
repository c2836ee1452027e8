/*
 * Builds segment errors and turns them back into text. Each factory starts from make() and fills
 * in what its kind needs, leaving the other fields at their defaults. message() and cause() then
 * switch on kind to decide which fields to read, so a new kind needs a case in message() and, if
 * it wraps another error, one in cause().
 */
#include "segment/segment_error.h"

#include <utility>

namespace qe {

namespace {

// What text holds depends on the kind: the path for Io, the artifact for WrongObject, and the
// explanation for Geometry, Columns, Alive and MetadataSemantic.
SegmentError make(SegmentError::Kind kind, std::string text = {}) {
  SegmentError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// A null source gives an empty string, so an Io message for path p then ends after "segment I/O p:
// ".
std::string nested_text(const std::shared_ptr<const Error>& e) { return e ? e->message() : std::string(); }

}  // namespace

SegmentError SegmentError::io(std::string path, std::shared_ptr<const Error> source) {
  SegmentError e = make(Kind::Io, std::move(path));
  e.source = std::move(source);
  return e;
}

SegmentError SegmentError::format(FormatError error) {
  SegmentError e = make(Kind::Format);
  e.format_error = std::move(error);
  return e;
}

SegmentError SegmentError::wrong_object(std::string artifact, const SegmentId& expected,
                                        const SegmentId& actual) {
  SegmentError e = make(Kind::WrongObject, std::move(artifact));
  e.expected = expected;
  e.actual = actual;
  return e;
}

SegmentError SegmentError::missing_region(RegionKind kind) {
  SegmentError e = make(Kind::MissingRegion);
  e.region = kind;
  return e;
}

SegmentError SegmentError::geometry(std::string text) { return make(Kind::Geometry, std::move(text)); }
SegmentError SegmentError::columns(std::string text) { return make(Kind::Columns, std::move(text)); }
SegmentError SegmentError::alive(std::string text) { return make(Kind::Alive, std::move(text)); }

SegmentError SegmentError::metadata_semantic(std::string detail, MetadataProvenance provenance) {
  SegmentError e = make(Kind::MetadataSemantic, std::move(detail));
  e.provenance = std::move(provenance);
  return e;
}

SegmentError SegmentError::graph(std::shared_ptr<const Error> error) {
  SegmentError e = make(Kind::Graph);
  e.source = std::move(error);
  return e;
}

SegmentError SegmentError::postings(std::shared_ptr<const Error> error) {
  SegmentError e = make(Kind::Postings);
  e.source = std::move(error);
  return e;
}

std::string SegmentError::message() const {
  switch (kind) {
    case Kind::Io:
      return "segment I/O " + text + ": " + nested_text(source);
    // The nested error's message is passed on without a segment prefix; a Format error holding
    // none gives an empty string.
    case Kind::Format:
      return format_error ? format_error->message() : std::string();
    case Kind::WrongObject:
      return "artifact " + text + " failed object identity: expected " + expected.hex() + ", got " +
             actual.hex();
    case Kind::MissingRegion:
      return "segment is missing region " + region_kind_name(region);
    case Kind::Geometry:
      return "segment geometry is invalid: " + text;
    case Kind::Columns:
      return "segment columns are invalid: " + text;
    case Kind::Alive:
      return "segment alive set is invalid: " + text;
    case Kind::MetadataSemantic:
      return "segment metadata is invalid: " + text;
    case Kind::Graph:
      return "segment graph region is invalid: " + nested_text(source);
    case Kind::Postings:
      return "segment postings region is invalid: " + nested_text(source);
  }
  // Each case above returns, so control gets here only when kind holds a value that no case lists.
  return {};
}

// The result is borrowed. For Format it points into this object's own format_error, so it must not
// be used after this error is destroyed; for Io, Graph and Postings it is the object source
// shares, which may be null.
const Error* SegmentError::cause() const {
  switch (kind) {
    case Kind::Format:
      return format_error ? &*format_error : nullptr;
    case Kind::Io:
    case Kind::Graph:
    case Kind::Postings:
      return source.get();
    default:
      return nullptr;
  }
}

}  // namespace qe
