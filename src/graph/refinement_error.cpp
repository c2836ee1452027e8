#include "graph/refinement_error.h"

#include <utility>

#include "segment/segment_error.h"
#include "sys/store_error.h"

namespace qe {

namespace {

RefinementError make(RefinementError::Kind kind, std::shared_ptr<const Error> source) {
  RefinementError e;
  e.kind = kind;
  e.source = std::move(source);
  return e;
}

}  // namespace

RefinementError RefinementError::already_applied(RefinementPass pass) {
  RefinementError e = make(Kind::AlreadyApplied, nullptr);
  e.pass = pass;
  return e;
}
RefinementError RefinementError::graph(const GraphBuildError& error) {
  return make(Kind::Graph, std::make_shared<GraphBuildError>(error));
}
RefinementError RefinementError::node_blocks(const GraphNodeRegionError& error) {
  return make(Kind::NodeBlocks, std::make_shared<GraphNodeRegionError>(error));
}
RefinementError RefinementError::segment(const SegmentError& error) {
  return make(Kind::Segment, std::make_shared<SegmentError>(error));
}
RefinementError RefinementError::store(const StoreError& error) {
  return make(Kind::Store, std::make_shared<StoreError>(error));
}
RefinementError RefinementError::geometry(std::string text) {
  RefinementError e = make(Kind::Geometry, nullptr);
  e.text = std::move(text);
  return e;
}
RefinementError RefinementError::corrupt(std::string text) {
  return graph(GraphBuildError::checkpoint_corrupt(std::move(text)));
}

const GraphBuildError* RefinementError::graph_error() const {
  return kind == Kind::Graph ? static_cast<const GraphBuildError*>(source.get()) : nullptr;
}

std::string RefinementError::message() const {
  const std::string inner = source ? source->message() : std::string();
  switch (kind) {
    case Kind::AlreadyApplied:
      return std::string("refinement pass ") + refinement_pass_name(pass) + " is already applied";
    case Kind::Graph: return "refinement graph: " + inner;
    case Kind::NodeBlocks: return "refinement node blocks: " + inner;
    case Kind::Segment: return "refinement segment: " + inner;
    case Kind::Store: return "refinement store: " + inner;
    case Kind::Geometry: return "refinement geometry: " + text;
  }
  return "refinement geometry: " + text;
}

}  // namespace qe
