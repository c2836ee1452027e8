// SegmentError: the one error of every segment component (open, decode,
// write, rewrite). The store nests it as its segment variant; a Format
// variant keeps its FormatError reachable through cause() so that a version
// failure deep inside a segment still maps to the version status codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

class SegmentError final : public Error {
 public:
  enum class Kind : uint8_t {
    Io,
    Format,
    WrongObject,
    MissingRegion,
    Geometry,
    Columns,
    Alive,
    MetadataSemantic,
    Graph,
    Postings,
  };

  // `source` is the operating-system (file system) error; it prints as its
  // own message and is the cause.
  static SegmentError io(std::string path, std::shared_ptr<const Error> source);
  static SegmentError format(FormatError error);
  static SegmentError wrong_object(std::string artifact, const SegmentId& expected, const SegmentId& actual);
  static SegmentError missing_region(RegionKind kind);
  static SegmentError geometry(std::string text);
  static SegmentError columns(std::string text);
  static SegmentError alive(std::string text);
  static SegmentError metadata_semantic(std::string detail, MetadataProvenance provenance);
  // The graph node region error and the sealed lexical error belong to their
  // own components; they are held as plain errors and print inside ours.
  static SegmentError graph(std::shared_ptr<const Error> error);
  static SegmentError postings(std::shared_ptr<const Error> error);

  std::string message() const override;
  // Format: the FormatError; Io, Graph, Postings: the wrapped error.
  const Error* cause() const override;

  Kind kind = Kind::Geometry;
  // Io: the path; WrongObject: the artifact; Geometry, Columns, Alive: the
  // text; MetadataSemantic: the detail.
  std::string text;
  std::optional<FormatError> format_error;  // Format
  SegmentId expected{};                     // WrongObject
  SegmentId actual{};                       // WrongObject
  RegionKind region{};                      // MissingRegion
  std::optional<MetadataProvenance> provenance;  // MetadataSemantic
  std::shared_ptr<const Error> source;      // Io, Graph, Postings
};

}  // namespace qe
