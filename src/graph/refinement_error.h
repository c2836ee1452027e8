// RefinementError: the error of every refinement pass, its checkpoint and
// the rewrite of a refined segment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "graph/graph_build_error.h"
#include "graph/graph_node_region.h"
#include "sys/error.h"

namespace qe {

class RefinementError final : public Error {
 public:
  enum class Kind : uint8_t { AlreadyApplied, Graph, NodeBlocks, Segment, Store, Geometry };

  Kind kind = Kind::Geometry;
  RefinementPass pass = RefinementPass::Renumber;  // AlreadyApplied
  std::string text;                                // Geometry
  std::shared_ptr<const Error> source;             // the wrapped error of the other kinds

  static RefinementError already_applied(RefinementPass pass);
  static RefinementError graph(const GraphBuildError& error);
  static RefinementError node_blocks(const GraphNodeRegionError& error);
  static RefinementError segment(const SegmentError& error);
  static RefinementError store(const StoreError& error);
  static RefinementError geometry(std::string text);
  // "graph" carrying "checkpoint is corrupt" with the text.
  static RefinementError corrupt(std::string text);

  // The wrapped build error of a Graph error, else null.
  const GraphBuildError* graph_error() const;

  std::string message() const override;
  const Error* cause() const override { return source.get(); }
};

}  // namespace qe
