/*
 * Builds graph node region errors and turns them into text. A factory gets an error from make,
 * which sets the kind, and then fills the fields that the kind's message uses. message picks its
 * text by kind and reads those same fields, so a factory and its case in the switch have to be
 * changed together.
 */
#include "graph/graph_node_region_error.h"

#include <utility>

namespace qe {

namespace {
// Sets only the kind; the factory that calls it fills in whatever the matching case of message
// reads.
GraphNodeRegionError make(GraphNodeRegionError::Kind kind) {
  GraphNodeRegionError e;
  e.kind = kind;
  return e;
}
}  // namespace

GraphNodeRegionError GraphNodeRegionError::truncated(uint64_t minimum, uint64_t actual) {
  auto e = make(Kind::Truncated);
  e.minimum = minimum;
  e.actual = actual;
  return e;
}
GraphNodeRegionError GraphNodeRegionError::invalid_header(std::string detail) {
  auto e = make(Kind::InvalidHeader);
  e.detail = std::move(detail);
  return e;
}
GraphNodeRegionError GraphNodeRegionError::layout(std::string detail) {
  auto e = make(Kind::Layout);
  e.detail = std::move(detail);
  return e;
}
GraphNodeRegionError GraphNodeRegionError::node_id_out_of_range(uint32_t node_id, uint32_t node_count) {
  auto e = make(Kind::NodeIdOutOfRange);
  e.node_id = node_id;
  e.node_count = node_count;
  return e;
}
// Keeps the node id apart from the detail because message puts the id in front of it.
GraphNodeRegionError GraphNodeRegionError::invalid_node(uint32_t node_id, std::string detail) {
  auto e = make(Kind::InvalidNode);
  e.node_id = node_id;
  e.detail = std::move(detail);
  return e;
}
GraphNodeRegionError GraphNodeRegionError::arithmetic_overflow() { return make(Kind::ArithmeticOverflow); }

std::string GraphNodeRegionError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "graph node region is truncated: need " + std::to_string(minimum) + " bytes, got " +
             std::to_string(actual);
    case Kind::InvalidHeader:
      return "graph node region header is invalid: " + detail;
    case Kind::Layout:
      return "graph node layout is invalid: " + detail;
    case Kind::NodeIdOutOfRange:
      return "graph node id " + std::to_string(node_id) + " is outside dense row count " +
             std::to_string(node_count);
    case Kind::InvalidNode:
      return "graph node " + std::to_string(node_id) + " is invalid: " + detail;
    case Kind::ArithmeticOverflow:
      return "graph node block arithmetic overflowed";
  }
  // Reached only when kind holds a value without a case above, since every case returns.
  return "graph node region error";
}

}  // namespace qe
