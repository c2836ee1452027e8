/*
 * Names a segment's checkpoint file and checks a build request, stopping at the first broken rule
 * with the offending values in the text.
 */
#include "graph/graph_build_request.h"

#include <charconv>
#include <cmath>

namespace qe {

namespace {
std::string num(uint64_t v) { return std::to_string(v); }
// Gives the shortest text that reads back as the same float, so 1.2f prints as 1.2.
std::string format_f32(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string graph_checkpoint_file_name(const std::string& segment_id_hex) {
  return ".tier-" + segment_id_hex + ".graph.checkpoint";
}

Result<void, GraphParameterError> check_graph_build_request(const GraphBuildRequest& r) {
  // This also forces the hard cap to be at least 1. 32 of 44 passes; 45 of 44 fails.
  if (r.target_degree < 1 || r.target_degree > r.max_degree)
    return Err(GraphParameterError("graph target degree " + num(r.target_degree) +
                                   " must be positive and at most hard cap " + num(r.max_degree)));
  // NaN and infinity are refused; equal alphas pass.
  if (!std::isfinite(r.build_alpha) || !std::isfinite(r.refine_alpha) || !(r.build_alpha >= 1.0f) ||
      r.build_alpha > r.refine_alpha)
    return Err(GraphParameterError("graph alpha must be finite and ordered 1 <= build <= refine, got " +
                                   format_f32(r.build_alpha) + " then " + format_f32(r.refine_alpha)));
  // A width equal to the target degree is enough.
  if (r.construction_width < r.target_degree)
    return Err(GraphParameterError("graph construction width " + num(r.construction_width) +
                                   " must be at least target degree " + num(r.target_degree)));
  if (r.checkpoint_batch == 0) return Err(GraphParameterError("graph checkpoint batch rows must be positive"));
  return Ok{};
}

}  // namespace qe
