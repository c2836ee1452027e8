// What one refinement call is asked to do (filled by tier maintenance).
#pragma once

#include <cstdint>
#include <string>

#include "graph/graph_build_request.h"
#include "graph/graph_node_region.h"
#include "sys/interrupt.h"

namespace qe {

struct RefinementRequest {
  std::string checkpoint_path;  // ".tier-{segment id}.{pass}.refine.checkpoint" in the store directory
  QueryDeadline deadline;
  float refine_alpha = 1.2f;
  uint32_t checkpoint_batch = 64;
  uint8_t target_degree = 48;
  uint8_t max_degree = 64;  // R
  uint64_t seed = kDefaultGraphSeed;
  uint64_t source_generation = 0;  // recorded in the checkpoint only
  uint64_t work_budget = 0;        // rows of work allowed in this call
  RefinementPass pass = RefinementPass::Renumber;
  // Carried with the build profile; refinement does not read them.
  float build_alpha = 1.0f;
  uint16_t construction_width = 100;
};

// ".tier-{32 hex digits}.{pass name}.refine.checkpoint".
[[nodiscard]] std::string refinement_checkpoint_file_name(const std::string& segment_id_hex, RefinementPass pass);

}  // namespace qe
