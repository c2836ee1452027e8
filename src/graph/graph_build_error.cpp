/*
 * Builds the longer error texts and the factories that wrap a lower-level error. Each wrapping
 * factory copies its argument into a shared const object, so the result does not depend on the
 * caller's error staying alive. They are defined here because the copy needs the complete error
 * types, which the header only declares.
 */
#include "graph/graph_build_error.h"

#include <charconv>
#include <utility>

#include "graph/graph_node_region_error.h"
#include "quant/quantization_error.h"
#include "segment/segment_error.h"
#include "sys/bytes.h"
#include "sys/io_error.h"
#include "sys/store_error.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Shortest decimal text that reads back as the same double, never in
// exponent form.
std::string format_f64(double v) {
  // Fixed notation needs 309 digits for the largest double and under 330 characters for the
  // smallest ones, so 400 always suffice and the conversion cannot run out of room.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

const char* normalization_name(bool normalized) { return normalized ? "L2" : "None"; }

}  // namespace

std::string GraphProfileErrorVariants::Absent::message() const {
  return "graph profile epoch (" + format_hex64(embedding_fingerprint) + ", " + format_hex64(tokenizer_fingerprint) +
         ") is absent from the pinned registry";
}
std::string GraphProfileErrorVariants::UnrecognizedShape::message() const {
  return "graph profile epoch (" + format_hex64(embedding_fingerprint) + ", " + format_hex64(tokenizer_fingerprint) +
         ") has unrecognized shape: document dims " + num(document_dims) + ", document normalization " +
         normalization_name(document_normalized) + ", query dims " + num(query_dims) + ", query normalization " +
         normalization_name(query_normalized) + ", metric squared-l2";
}

// The inner braces fill the WrapsError base, the outer ones the variant struct itself.
GraphBuildError GraphBuildError::memory_accounting(const StoreError& error) {
  return MemoryAccounting{{std::make_shared<const StoreError>(error)}};
}
// The path is a member of the derived struct, so it follows the base's braces.
GraphBuildError GraphBuildError::checkpoint_io(std::string path, const IoError& error) {
  return CheckpointIo{{std::make_shared<const IoError>(error)}, std::move(path)};
}
GraphBuildError GraphBuildError::segment_input(const SegmentError& error) {
  return SegmentInput{{std::make_shared<const SegmentError>(error)}};
}
GraphBuildError GraphBuildError::bit4_score(const QuantizationError& error) {
  return Bit4Score{{std::make_shared<const QuantizationError>(error)}};
}
GraphBuildError GraphBuildError::node_blocks(const GraphNodeRegionError& error) {
  return NodeBlocks{{std::make_shared<const GraphNodeRegionError>(error)}};
}

std::string GraphBuildErrorVariants::AngularNorm::message() const {
  return "angular graph row " + num(row) + " has squared norm " + format_f64(squared_norm) + "; expected 1 within " +
         format_f64(tolerance);
}

GraphBuildError make_checkpoint_io_error(std::string_view path, const IoError& error) {
  return GraphBuildError::checkpoint_io(std::string(path), error);
}

}  // namespace qe
