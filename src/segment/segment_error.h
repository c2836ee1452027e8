// SegmentError: the one error of every segment component (open, decode,
// write, rewrite). The store nests it as its segment variant; a Format
// variant keeps its FormatError reachable through cause() so that a version
// failure deep inside a segment still maps to the version status codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "segment/file_frame.h"
#include "segment/segment_format.h"
#include "sys/segment_id.h"
#include "sys/error.h"

namespace qe {

// Structured descriptions of metadata faults whose offending values a
// verifier reports; carried by the MetadataSemantic variant.
struct ColumnsPresenceTail {
  uint32_t column_id = 0;
  uint32_t row_count = 0;
  uint64_t byte_offset = 0;  // position of the last presence byte in the body
  uint8_t observed_byte = 0;
  uint8_t allowed_mask = 0;  // the bits below row_count mod 8
  bool operator==(const ColumnsPresenceTail&) const = default;
};
struct ColumnsDictionaryCode {
  uint32_t column_id = 0;
  uint32_t row = 0;
  uint64_t byte_offset = 0;  // position of the code
  uint32_t code = 0;
  uint32_t dictionary_cardinality = 0;
  bool operator==(const ColumnsDictionaryCode&) const = default;
};
struct ColumnsRawStringLength {
  uint32_t column_id = 0;
  uint32_t row = 0;
  uint64_t byte_offset = 0;  // position of the length field
  uint64_t declared_bytes = 0;
  uint64_t available_bytes = 0;
  bool operator==(const ColumnsRawStringLength&) const = default;
};
struct AliveBitmapTruncation {
  uint32_t row_count = 0;
  uint64_t byte_offset = 0;
  uint64_t declared_bytes = 0;
  uint64_t observed_bytes = 0;
  bool operator==(const AliveBitmapTruncation&) const = default;
};
using MetadataProvenance =
    std::variant<ColumnsPresenceTail, ColumnsDictionaryCode, ColumnsRawStringLength, AliveBitmapTruncation>;

struct SegmentErrorVariants {
  // The operating-system (file system) error prints as its own message.
  struct Io : WrapsError<> {
    std::string path;
    std::string message() const { return "segment I/O " + path + ": " + inner(); }
  };
  struct Format : HoldsError<FormatError> {
    std::string message() const { return error.message(); }
  };
  struct WrongObject {
    std::string artifact;
    SegmentId expected{}, actual{};
    std::string message() const {
      return "artifact " + artifact + " failed object identity: expected " + expected.hex() + ", got " +
             actual.hex();
    }
  };
  struct MissingRegion {
    RegionKind region{};
    std::string message() const { return "segment is missing region " + region_kind_name(region); }
  };
  struct Geometry {
    std::string text;
    std::string message() const { return "segment geometry is invalid: " + text; }
  };
  struct Columns {
    std::string text;
    std::string message() const { return "segment columns are invalid: " + text; }
  };
  struct Alive {
    std::string text;
    std::string message() const { return "segment alive set is invalid: " + text; }
  };
  struct MetadataSemantic {
    std::string detail;
    MetadataProvenance provenance;
    std::string message() const { return "segment metadata is invalid: " + detail; }
  };
  // The graph node region error and the sealed lexical error belong to their
  // own components; they are held as plain errors and print inside ours.
  struct Graph : WrapsError<> {
    std::string message() const { return "segment graph region is invalid: " + inner(); }
  };
  struct Postings : WrapsError<> {
    std::string message() const { return "segment postings region is invalid: " + inner(); }
  };
  using Value = std::variant<Geometry, Io, Format, WrongObject, MissingRegion, Columns, Alive, MetadataSemantic,
                             Graph, Postings>;
};

class SegmentError final : public ErrorVariant<SegmentErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static SegmentError io(std::string path, std::shared_ptr<const Error> source) {
    return Io{{std::move(source)}, std::move(path)};
  }
  static SegmentError format(FormatError error) { return Format{std::move(error)}; }
  static SegmentError wrong_object(std::string artifact, const SegmentId& expected, const SegmentId& actual) {
    return WrongObject{std::move(artifact), expected, actual};
  }
  static SegmentError missing_region(RegionKind kind) { return MissingRegion{kind}; }
  static SegmentError geometry(std::string text) { return Geometry{std::move(text)}; }
  static SegmentError columns(std::string text) { return Columns{std::move(text)}; }
  static SegmentError alive(std::string text) { return Alive{std::move(text)}; }
  static SegmentError metadata_semantic(std::string detail, MetadataProvenance provenance) {
    return MetadataSemantic{std::move(detail), std::move(provenance)};
  }
  static SegmentError graph(std::shared_ptr<const Error> error) { return Graph{{std::move(error)}}; }
  static SegmentError postings(std::shared_ptr<const Error> error) { return Postings{{std::move(error)}}; }

  // The FormatError of a Format variant, else null.
  const FormatError* format_error() const {
    const auto* f = as<Format>();
    return f ? &f->error : nullptr;
  }
};

}  // namespace qe
