// GraphBuildError: the error of the flat graph build, its resources, its
// checkpoint and the attachment of a graph region to a segment; and
// GraphProfileError, the build's reading of the store's vector space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace qe {

class IoError;
class StoreError;
class SegmentError;
class QuantizationError;
class GraphNodeRegionError;

class GraphProfileError final : public Error {
 public:
  // Kind 0: the store carries no epoch alias.
  static GraphProfileError unstamped();
  // Kind 1: the alias names no registry entry.
  static GraphProfileError absent(uint64_t embedding_fingerprint, uint64_t tokenizer_fingerprint);
  // Kind 2: the two model descriptors disagree.
  static GraphProfileError unrecognized_shape(uint64_t embedding_fingerprint, uint64_t tokenizer_fingerprint,
                                              uint32_t document_dims, bool document_normalized,
                                              uint32_t query_dims, bool query_normalized);

  std::string message() const override { return text_; }

 private:
  explicit GraphProfileError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class GraphBuildError final : public Error {
 public:
  enum class Kind : uint8_t {
    MemoryAccounting,     // source (StoreError)
    Profile,              // source (GraphProfileError)
    CheckpointIo,         // path, source (IoError)
    CheckpointCorrupt,    // text
    WorkBudgetExhausted,  // rows
    AngularNorm,          // row, squared_norm, tolerance
    Cancelled,            // partial
    DeadlineExpired,      // partial
    StoreClose,           // partial
    SegmentInput,         // source (SegmentError)
    Bit4Score,            // source (QuantizationError)
    NodeBlocks,           // source (GraphNodeRegionError)
    Geometry,             // text
    NodeOutsideRows,      // node, row_count
  };

  Kind kind = Kind::Geometry;
  std::string text;  // Geometry, CheckpointCorrupt; the path of CheckpointIo
  uint64_t rows = 0;
  uint64_t row = 0;
  double squared_norm = 0.0;
  double tolerance = 0.0;
  bool partial = false;
  uint32_t node = 0;
  uint32_t row_count = 0;
  std::shared_ptr<const Error> source;

  static GraphBuildError memory_accounting(const StoreError& error);
  static GraphBuildError profile(const GraphProfileError& error);
  static GraphBuildError checkpoint_io(std::string path, const IoError& error);
  static GraphBuildError checkpoint_corrupt(std::string text);
  static GraphBuildError work_budget_exhausted(uint64_t rows);
  static GraphBuildError angular_norm(uint64_t row, double squared_norm, double tolerance);
  static GraphBuildError cancelled(bool partial);
  static GraphBuildError deadline_expired(bool partial);
  static GraphBuildError store_close(bool partial);
  static GraphBuildError segment_input(const SegmentError& error);
  static GraphBuildError bit4_score(const QuantizationError& error);
  static GraphBuildError node_blocks(const GraphNodeRegionError& error);
  static GraphBuildError geometry(std::string text);
  static GraphBuildError node_outside_rows(uint32_t node, uint32_t row_count);

  std::string message() const override;
  const Error* cause() const override { return source.get(); }
};

// The checkpoint I/O variant, with a copy of the path.
[[nodiscard]] GraphBuildError make_checkpoint_io_error(std::string_view path, const IoError& error);

}  // namespace qe
