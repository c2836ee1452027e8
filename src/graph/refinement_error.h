// RefinementError: the error of every refinement pass, its checkpoint and
// the rewrite of a refined segment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "graph/graph_build_error.h"
#include "graph/graph_node_region.h"
#include "sys/error.h"

namespace qe {

// The alternatives a RefinementError can hold. Geometry and AlreadyApplied carry plain data; the
// others wrap a source error and put a prefix before its text, so the message shows which layer
// failed.
struct RefinementErrorVariants {
  struct Geometry {
    std::string text;
    std::string message() const { return "refinement geometry: " + text; }
  };
  struct AlreadyApplied {
    RefinementPass pass = RefinementPass::Renumber;
    std::string message() const {
      return std::string("refinement pass ") + refinement_pass_name(pass) + " is already applied";
    }
  };
  struct Graph : WrapsError<GraphBuildError> {
    std::string message() const { return "refinement graph: " + inner(); }
  };
  struct NodeBlocks : WrapsError<GraphNodeRegionError> {
    std::string message() const { return "refinement node blocks: " + inner(); }
  };
  // Wrapped as Error rather than by its own type, so this header uses SegmentError only by
  // reference.
  struct Segment : WrapsError<Error> {  // a SegmentError
    std::string message() const { return "refinement segment: " + inner(); }
  };
  struct Store : WrapsError<Error> {  // a StoreError
    std::string message() const { return "refinement store: " + inner(); }
  };
  using Value = std::variant<Geometry, AlreadyApplied, Graph, NodeBlocks, Segment, Store>;
};

class RefinementError final : public ErrorVariant<RefinementErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static RefinementError already_applied(RefinementPass pass) { return AlreadyApplied{pass}; }
  // Keeps a copy under shared ownership, so the argument need not outlive the call.
  static RefinementError graph(const GraphBuildError& error) {
    return Graph{{std::make_shared<const GraphBuildError>(error)}};
  }
  static RefinementError node_blocks(const GraphNodeRegionError& error) {
    return NodeBlocks{{std::make_shared<const GraphNodeRegionError>(error)}};
  }
  static RefinementError segment(const SegmentError& error);
  static RefinementError store(const StoreError& error);
  static RefinementError geometry(std::string text) { return Geometry{std::move(text)}; }
  // "graph" carrying "checkpoint is corrupt" with the text.
  static RefinementError corrupt(std::string text) {
    // Because this is a Graph error, graph_error() finds it, which it does not for a geometry
    // failure.
    return graph(GraphBuildError::checkpoint_corrupt(std::move(text)));
  }
  // The wrapped build error of a Graph error, else null.
  const GraphBuildError* graph_error() const {
    // The returned pointer is borrowed and stays valid only while some copy of the error holds the
    // source. The driver uses it to tell a closing store from other reasons to stop.
    const Graph* g = as<Graph>();
    return g ? g->source.get() : nullptr;
  }
};

}  // namespace qe
