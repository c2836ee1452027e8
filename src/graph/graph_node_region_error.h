// GraphNodeRegionError: the error of the graph node region codec, its
// validator and its node views.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"

namespace qe {

// Defines the alternatives of the graph node region error and the class that wraps them. An
// alternative carries just the values its text needs and renders that text itself, so no separate
// switch over kinds is needed here. The factories of GraphNodeRegionError build one alternative
// and return it, and the inherited constructors convert it to the error.
struct GraphNodeRegionErrorVariants {
  // The factory initialises the fields by position, so their order matters: truncated(128, 40)
  // reads "need 128 bytes, got 40".
  struct Truncated {
    uint64_t minimum = 0, actual = 0;
    std::string message() const {
      return "graph node region is truncated: need " + std::to_string(minimum) + " bytes, got " +
             std::to_string(actual);
    }
  };
  struct InvalidHeader {
    std::string detail;
    std::string message() const { return "graph node region header is invalid: " + detail; }
  };
  struct Layout {
    std::string detail;
    std::string message() const { return "graph node layout is invalid: " + detail; }
  };
  struct NodeIdOutOfRange {
    uint32_t node_id = 0, node_count = 0;
    std::string message() const {
      return "graph node id " + std::to_string(node_id) + " is outside dense row count " +
             std::to_string(node_count);
    }
  };
  struct InvalidNode {
    uint32_t node_id = 0;
    std::string detail;
    std::string message() const { return "graph node " + std::to_string(node_id) + " is invalid: " + detail; }
  };
  // Has no data, so its message can be static. As the first type in Value it is also what a
  // default-constructed Value holds.
  struct ArithmeticOverflow {
    static std::string message() { return "graph node block arithmetic overflowed"; }
  };
  using Value = std::variant<ArithmeticOverflow, Truncated, InvalidHeader, Layout, NodeIdOutOfRange, InvalidNode>;
};

// Inherits the base constructors, without which the factories could not return a bare alternative.
class GraphNodeRegionError final : public ErrorVariant<GraphNodeRegionErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static GraphNodeRegionError truncated(uint64_t minimum, uint64_t actual) { return Truncated{minimum, actual}; }
  static GraphNodeRegionError invalid_header(std::string detail) { return InvalidHeader{std::move(detail)}; }
  static GraphNodeRegionError layout(std::string detail) { return Layout{std::move(detail)}; }
  static GraphNodeRegionError node_id_out_of_range(uint32_t node_id, uint32_t node_count) {
    return NodeIdOutOfRange{node_id, node_count};
  }
  static GraphNodeRegionError invalid_node(uint32_t node_id, std::string detail) {
    return InvalidNode{node_id, std::move(detail)};
  }
  static GraphNodeRegionError arithmetic_overflow() { return ArithmeticOverflow{}; }
};

}  // namespace qe
