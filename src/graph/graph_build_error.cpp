#include "graph/graph_build_error.h"

#include <charconv>
#include <utility>

#include "graph/graph_node_region_error.h"
#include "quant/quantization_error.h"
#include "segment/segment_error.h"
#include "sys/io_error.h"
#include "sys/store_error.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Shortest decimal text that reads back as the same double, never in
// exponent form.
std::string format_f64(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

const char* normalization_name(bool normalized) { return normalized ? "L2" : "None"; }

GraphBuildError make(GraphBuildError::Kind kind) {
  GraphBuildError e;
  e.kind = kind;
  return e;
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

GraphProfileError GraphProfileError::unstamped() {
  return GraphProfileError("graph profile requires a persisted epoch registry, but the store is unstamped");
}
GraphProfileError GraphProfileError::absent(uint64_t embedding, uint64_t tokenizer) {
  return GraphProfileError("graph profile epoch (" + num(embedding) + ", " + num(tokenizer) +
                           ") is absent from the pinned registry");
}
GraphProfileError GraphProfileError::unrecognized_shape(uint64_t embedding, uint64_t tokenizer, uint32_t document_dims,
                                                        bool document_normalized, uint32_t query_dims,
                                                        bool query_normalized) {
  return GraphProfileError("graph profile epoch (" + num(embedding) + ", " + num(tokenizer) +
                           ") has unrecognized shape: document dims " + num(document_dims) +
                           ", document normalization " + normalization_name(document_normalized) + ", query dims " +
                           num(query_dims) + ", query normalization " + normalization_name(query_normalized) +
                           ", metric squared-l2");
}

GraphBuildError GraphBuildError::memory_accounting(const StoreError& error) {
  auto e = make(Kind::MemoryAccounting);
  e.source = std::make_shared<StoreError>(error);
  return e;
}
GraphBuildError GraphBuildError::profile(const GraphProfileError& error) {
  auto e = make(Kind::Profile);
  e.source = std::make_shared<GraphProfileError>(error);
  return e;
}
GraphBuildError GraphBuildError::checkpoint_io(std::string path, const IoError& error) {
  auto e = make(Kind::CheckpointIo);
  e.text = std::move(path);
  e.source = std::make_shared<IoError>(error);
  return e;
}
GraphBuildError GraphBuildError::checkpoint_corrupt(std::string text) {
  auto e = make(Kind::CheckpointCorrupt);
  e.text = std::move(text);
  return e;
}
GraphBuildError GraphBuildError::work_budget_exhausted(uint64_t rows) {
  auto e = make(Kind::WorkBudgetExhausted);
  e.rows = rows;
  return e;
}
GraphBuildError GraphBuildError::angular_norm(uint64_t row, double squared_norm, double tolerance) {
  auto e = make(Kind::AngularNorm);
  e.row = row;
  e.squared_norm = squared_norm;
  e.tolerance = tolerance;
  return e;
}
GraphBuildError GraphBuildError::cancelled(bool partial) {
  auto e = make(Kind::Cancelled);
  e.partial = partial;
  return e;
}
GraphBuildError GraphBuildError::deadline_expired(bool partial) {
  auto e = make(Kind::DeadlineExpired);
  e.partial = partial;
  return e;
}
GraphBuildError GraphBuildError::store_close(bool partial) {
  auto e = make(Kind::StoreClose);
  e.partial = partial;
  return e;
}
GraphBuildError GraphBuildError::segment_input(const SegmentError& error) {
  auto e = make(Kind::SegmentInput);
  e.source = std::make_shared<SegmentError>(error);
  return e;
}
GraphBuildError GraphBuildError::bit4_score(const QuantizationError& error) {
  auto e = make(Kind::Bit4Score);
  e.source = std::make_shared<QuantizationError>(error);
  return e;
}
GraphBuildError GraphBuildError::node_blocks(const GraphNodeRegionError& error) {
  auto e = make(Kind::NodeBlocks);
  e.source = std::make_shared<GraphNodeRegionError>(error);
  return e;
}
GraphBuildError GraphBuildError::geometry(std::string text) {
  auto e = make(Kind::Geometry);
  e.text = std::move(text);
  return e;
}
GraphBuildError GraphBuildError::node_outside_rows(uint32_t node, uint32_t row_count) {
  auto e = make(Kind::NodeOutsideRows);
  e.node = node;
  e.row_count = row_count;
  return e;
}

std::string GraphBuildError::message() const {
  const std::string inner = source ? source->message() : std::string();
  switch (kind) {
    case Kind::MemoryAccounting: return "graph build memory accounting: " + inner;
    case Kind::Profile: return "graph build " + inner;
    case Kind::CheckpointIo: return "graph build checkpoint I/O " + text + ": " + inner;
    case Kind::CheckpointCorrupt: return "graph build checkpoint is corrupt: " + text;
    case Kind::WorkBudgetExhausted:
      return "graph build work budget exhausted after " + num(rows) + " checkpointed rows";
    case Kind::AngularNorm:
      return "angular graph row " + num(row) + " has squared norm " + format_f64(squared_norm) + "; expected 1 within " +
             format_f64(tolerance);
    case Kind::Cancelled: return std::string("graph build was cancelled (partial=") + bool_text(partial) + ")";
    case Kind::DeadlineExpired: return std::string("graph build deadline expired (partial=") + bool_text(partial) + ")";
    case Kind::StoreClose: return std::string("store close cancelled graph build (partial=") + bool_text(partial) + ")";
    case Kind::SegmentInput: return "graph build segment input: " + inner;
    case Kind::Bit4Score: return "graph build Bit4 score: " + inner;
    case Kind::NodeBlocks: return "graph build node blocks: " + inner;
    case Kind::Geometry: return "graph build geometry: " + text;
    case Kind::NodeOutsideRows:
      return "graph build node id " + num(node) + " is outside dense row count " + num(row_count);
  }
  return "graph build error";
}

GraphBuildError make_checkpoint_io_error(std::string_view path, const IoError& error) {
  return GraphBuildError::checkpoint_io(std::string(path), error);
}

}  // namespace qe
