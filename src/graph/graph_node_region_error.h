// GraphNodeRegionError: the error of the graph node region codec, its
// validator and its node views.
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"

namespace qe {

class GraphNodeRegionError final : public Error {
 public:
  enum class Kind : uint8_t {
    Truncated,           // minimum, actual
    InvalidHeader,       // detail
    Layout,              // detail
    NodeIdOutOfRange,    // node_id, node_count
    InvalidNode,         // node_id, detail
    ArithmeticOverflow,  // none
  };

  Kind kind = Kind::ArithmeticOverflow;
  uint64_t minimum = 0;
  uint64_t actual = 0;
  uint32_t node_id = 0;
  uint32_t node_count = 0;
  std::string detail;

  static GraphNodeRegionError truncated(uint64_t minimum, uint64_t actual);
  static GraphNodeRegionError invalid_header(std::string detail);
  static GraphNodeRegionError layout(std::string detail);
  static GraphNodeRegionError node_id_out_of_range(uint32_t node_id, uint32_t node_count);
  static GraphNodeRegionError invalid_node(uint32_t node_id, std::string detail);
  static GraphNodeRegionError arithmetic_overflow();

  std::string message() const override;
};

}  // namespace qe
