// The refinement driver: runs one refinement pass of a segment's graph
// within a work budget, saving the pass's state in its checkpoint when the
// call stops short or after long unsaved work (graph_work_pacing.h) and
// resuming from it; on completion returns the refined
// GraphNodeBlocks region (and, after renumbering, the new row order) for
// the caller to write into a new segment file and publish. Also the steps of
// the seed-refit and alpha re-prune passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/candidate_pruning.h"
#include "graph/graph_build_request.h"
#include "graph/refinement_error.h"
#include "graph/refinement_request.h"
#include "graph/refinement_start.h"
#include "segment/segment_reader.h"
#include "sys/result.h"

namespace qe {

struct RefinementResult {
  EncodedGraphRegion region;
  std::optional<std::vector<uint32_t>> order;    // renumber: old row per new row
  std::optional<std::vector<uint32_t>> inverse;  // renumber: new row per old row
  uint32_t node_count = 0;
  uint64_t rows_processed = 0;  // by this call
  RefinementPass pass = RefinementPass::Renumber;
};

// What a pass chained after others in one call reads instead of the
// segment's files: the previous pass's region, and the segment's rows in
// that region's order (copied after a renumbering).
struct ChainedRefinementInput {
  GraphNodeRegion region;
  std::span<const float> exact;
  ByteView codes;
  std::span<const Bit4FactorWords> factors;
};

// A segment's exact rows, codes and factors in a renumbered order.
struct RenumberedRows {
  std::vector<float> exact;
  Bytes codes;
  std::vector<Bit4FactorWords> factors;
};
[[nodiscard]] Result<RenumberedRows, RefinementError> copy_rows_in_renumbered_order(const SealedSegment& segment,
                                                                                  std::span<const uint32_t> order);
// The same, with the exact rows read through the segment's file at `path`
// rather than its mapping, so they are not resident twice while copied; a
// read that fails or a region that does not check falls back to the mapping,
// which reports what is wrong.
[[nodiscard]] Result<RenumberedRows, RefinementError> copy_rows_in_renumbered_order(const SealedSegment& segment,
                                                                                  std::span<const uint32_t> order,
                                                                                  StoreFileSystem& fs,
                                                                                  const std::string& path);

// The input of the next chained pass: `region` (the last pass's), with the
// renumbered `rows` when a renumbering came first, else the segment's own.
[[nodiscard]] ChainedRefinementInput chain_after(const GraphNodeRegion& region, const RenumberedRows* rows,
                                                 const SealedSegment& segment);

// The environment supplies the file system, sync settings, accountant and
// the snapshot's close-cancel flag (its profile is not read). A chained pass
// (`chained` set) reads its graph and rows from there and keeps no
// checkpoint: stopped short, its work is lost; the segment still supplies
// the identity, the row count and the dimensions.
[[nodiscard]] Result<RefinementResult, RefinementError> run_graph_refinement_pass(
    const GraphBuildEnvironment& environment, const SealedSegment& segment, const RefinementRequest& request,
    const ChainedRefinementInput* chained = nullptr);

// Row `row`'s d values; the value count must be row_count * d.
[[nodiscard]] Result<std::span<const float>, RefinementError> exact_row_of(std::span<const float> rows, uint32_t dims,
                                                                          uint32_t row_count, uint32_t row);

[[nodiscard]] double exact_squared_distance(std::span<const float> a, std::span<const float> b);

// Next row + 1, work rows + 1, complete at n.
[[nodiscard]] Result<void, RefinementError> advance_row(RefinementState& state, uint32_t n, const char* name);

// Σ r and Σ ‖r‖² over every row, so a medoid candidate's summed squared
// distance n‖c‖² − 2c·Σr + Σ‖r‖² costs O(d) instead of O(n·d).
struct MedoidSums {
  std::vector<double> row_sum;
  double squared_norm_sum = 0.0;
};
[[nodiscard]] MedoidSums compute_medoid_sums(const ExactRows& rows);

// One candidate row of the seed-refit scans. With `sums`, medoid candidates
// that are clearly worse than the best are passed over by the closed form;
// the best and every near tie are scored exactly, so the choice is that of
// the exact scan.
[[nodiscard]] Result<void, RefinementError> run_seed_refit_step(RefinementState& state, const ExactRows& rows,
                                                               const MedoidSums* sums = nullptr);

// One node of alpha re-prune, from the stored region.
[[nodiscard]] Result<void, RefinementError> run_alpha_reprune_step(RefinementState& state, const GraphNodeRegion& region,
                                                                  const ExactRows& rows, float alpha);

}  // namespace qe
