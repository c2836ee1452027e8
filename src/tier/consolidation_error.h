// ConsolidationError: the error of merging sealed segments into one and of
// the consolidation checkpoint that records a finished merge.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "segment/doc_id.h"
#include "sys/error.h"
#include "sys/io_error.h"
#include "sys/store_error.h"

namespace qe {

struct ConsolidationErrorVariants {
  struct Segment : WrapsError<> {  // a segment error: reading an input, writing or reading back the output
    std::string message() const { return "consolidation segment: " + inner(); }
  };
  struct Store : WrapsError<StoreError> {
    std::string message() const { return "consolidation store: " + inner(); }
  };
  struct Geometry {
    std::string text;
    std::string message() const { return "consolidation geometry: " + text; }
  };
  struct DuplicateLiveDocument {
    DocId doc_id{};
    std::string message() const;
  };
  struct LexicalRebuild {
    std::string text;
    std::string message() const { return "consolidation lexical rebuild: " + text; }
  };
  struct CheckpointIo : WrapsError<> {
    std::string path;
    std::string message() const { return "consolidation checkpoint I/O " + path + ": " + inner(); }
  };
  struct CheckpointCorrupt {
    std::string text;
    std::string message() const { return "consolidation checkpoint is corrupt: " + text; }
  };
  using Value = std::variant<Segment, Store, Geometry, DuplicateLiveDocument, LexicalRebuild, CheckpointIo,
                             CheckpointCorrupt>;
};

class ConsolidationError final : public ErrorVariant<ConsolidationErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static ConsolidationError segment(std::shared_ptr<const Error> source) { return Segment{{std::move(source)}}; }
  // A store error from a row-copy helper: its segment cause when it has one.
  static ConsolidationError segment_from_store(const StoreError& error);
  static ConsolidationError store(const StoreError& error) {
    return Store{{std::make_shared<const StoreError>(error)}};
  }
  static ConsolidationError geometry(std::string text) { return Geometry{std::move(text)}; }
  static ConsolidationError lexical_rebuild(std::string text) { return LexicalRebuild{std::move(text)}; }
  static ConsolidationError checkpoint_io(std::string path, const IoError& error) {
    return CheckpointIo{{std::make_shared<const IoError>(error)}, std::move(path)};
  }
  static ConsolidationError checkpoint_corrupt(std::string text) { return CheckpointCorrupt{std::move(text)}; }
};

}  // namespace qe
