#include "tier/refinement_step.h"

#include "fts/lexical_region_support.h"
#include "graph/refinement_driver.h"
#include "graph/renumbered_rewrite.h"
#include "segment/mapped_pages.h"
#include "segment/segment_layout.h"
#include "store/active_lexical_map.h"
#include "sys/free_heap_pages.h"
#include "tier/maintenance_publication.h"
#include "tier/segment_graph_step.h"
#include "tier/tier_ids.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

using TE = TierMaintenanceError;

TE convert_refinement_error(const RefinementError& error) {
  if (const GraphBuildError* graph = error.graph_error()) return TE::graph(*graph);
  if (const auto* blocks = error.as<RefinementError::NodeBlocks>()) {
    if (blocks->source) return TE::graph(GraphBuildError::node_blocks(*blocks->source));
  }
  if (const auto* segment = error.as<RefinementError::Segment>()) return TE::store(StoreError::segment(segment->source));
  if (const auto* store = error.as<RefinementError::Store>()) {
    if (const auto* inner = dynamic_cast<const StoreError*>(store->source.get())) return TE::store(*inner);
    return TE::store(StoreError::segment(store->source));
  }
  return TE::graph(GraphBuildError::geometry(error.message()));
}

struct Candidate {
  std::shared_ptr<SealedSegment> segment;
  RefinementPass pass = RefinementPass::Renumber;
  GraphNodeGeometry geometry;
  uint16_t bits = 0;  // the passes applied
};

// The segment's graph trailer, validated whole the first time it is asked
// for and kept on the segment after that.
Result<const ValidatedGraphTrailer*, TE> graph_trailer_of(SealedSegment& segment) {
  if (const ValidatedGraphTrailer* kept = segment.graph_trailer.get()) return kept;
  auto bytes = read_verified_region(segment, RegionKind::GraphNodeBlocks);
  if (!bytes.ok()) return Err(TE::store(StoreError::segment(bytes.error())));
  auto region = validate_graph_node_blocks(bytes.value());
  if (!region.ok())
    return Err(TE::store(StoreError::segment(SegmentError::graph(std::make_shared<const GraphNodeRegionError>(region.error())))));
  const GraphNodeGeometry& g = region->geometry;
  return segment.graph_trailer.offer(
      ValidatedGraphTrailer{g.logical_dims, g.padded_dims, g.stride, g.max_degree, region->refinement_bits});
}

// Step 2: the first graph segment in manifest order with a pass due.
Result<std::optional<Candidate>, TE> select_candidate(const StoreSnapshot& snapshot, bool high_degree) {
  for (const auto& segment : snapshot.segments->segments) {
    if (find_region_entry(segment->header(), RegionKind::GraphNodeBlocks) == nullptr) continue;
    QE_TRY(const ValidatedGraphTrailer* trailer, graph_trailer_of(*segment));
    if (auto pass = next_refinement_pass(trailer->refinement_bits, high_degree)) {
      const GraphNodeGeometry geometry{trailer->logical_dims, trailer->padded_dims, trailer->stride,
                                       trailer->max_degree};
      return std::optional<Candidate>(Candidate{segment, *pass, geometry, trailer->refinement_bits});
    }
  }
  return std::optional<Candidate>();
}

}  // namespace

Result<RefinementCost, TierMaintenanceError> refinement_pass_cost(RefinementPass pass, uint64_t rows, uint64_t dims,
                                                                 uint64_t stride, uint64_t file_length) {
  switch (pass) {
    case RefinementPass::Renumber: {
      const uint64_t divisor = std::max<uint64_t>(rows, 1);
      return RefinementCost{file_length / divisor + (file_length % divisor != 0 ? 1 : 0), rows};
    }
    case RefinementPass::SeedRefit: {
      QE_TRY(uint64_t per_row, multiply_work(dims, 4));
      QE_TRY(uint64_t cost, multiply_work(per_row, rows));
      QE_TRY(uint64_t units, multiply_work(std::min<uint64_t>(rows, 4), rows));
      return RefinementCost{cost, units};
    }
    case RefinementPass::ConnectivityRepair: {
      QE_TRY(uint64_t units, multiply_work(2, rows));
      return RefinementCost{stride, units};
    }
    case RefinementPass::AlphaReprune:
    case RefinementPass::NeighborReorder:
      return RefinementCost{stride, rows};
  }
  return RefinementCost{stride, rows};
}

std::optional<RefinementPass> next_refinement_pass(uint16_t applied_bits, bool high_degree) {
  const int last = high_degree ? 4 : 3;
  for (int pass = 0; pass <= last; ++pass)
    if ((applied_bits & (1u << pass)) == 0) return static_cast<RefinementPass>(pass);
  return std::nullopt;
}

Result<void, TierMaintenanceError> run_tier_refinement_step(Store& store, uint64_t work_budget,
                                                           const QueryDeadline& deadline,
                                                           TierMaintenanceReport& report) {
  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  const LexicalRegionBuilder lexical_builder = make_lexical_region_builder(std::make_shared<const Tokenizer>(tokenizer));
  for (;;) {
    // 1, 2. A fresh snapshot, and the next pass due.
    auto snapshot = store.published_snapshot();
    if (!snapshot.ok()) return Err(TE::store(snapshot.error()));
    auto active = store.active_slot();
    if (!active.ok()) return Err(TE::store(active.error()));
    const uint64_t generation = active->generation;
    auto resolved = resolve_graph_profile(*snapshot.value());
    const bool high_degree = resolved.ok() && resolved->high_degree;
    QE_TRY(std::optional<Candidate> candidate, select_candidate(*snapshot.value(), high_degree));
    if (!candidate) return Ok{};
    QE_TRY(ResolvedGraphProfile profile, resolve_maintenance_profile(*snapshot.value()));
    const SealedSegment& segment = *candidate->segment;
    const GraphBuildEnvironment environment = maintenance_build_environment(store, *snapshot.value(), profile);

    // 3 - 6. The passes due on this segment run one after another, each on
    // the last one's graph in memory; the segment is written and published
    // once, after the last pass this call completes. Only the first pass
    // resumes and keeps a checkpoint (the later ones start and end within
    // the call, or are started again by the next one).
    std::optional<RefinementResult> last;
    std::optional<std::vector<uint32_t>> order;   // from a renumbering in this call
    std::optional<RenumberedRows> renumbered;     // the rows in that order
    uint64_t pending = 0;                         // work bytes of the completed passes
    bool stopped = false;
    uint16_t bits = candidate->bits;
    for (std::optional<RefinementPass> pass = candidate->pass; pass; pass = next_refinement_pass(bits, high_degree)) {
      // An interruption between passes (deadline, cancellation or close)
      // stops the chain; the passes finished are published below.
      if (last && poll_query_interruption(deadline, &snapshot.value()->close_cancel)) {
        report.outcome = MaintenanceOutcome::Incomplete;
        stopped = true;
        break;
      }
      QE_TRY(RefinementCost cost, refinement_pass_cost(*pass, segment.meta.row_count, segment.meta.dims,
                                                       candidate->geometry.stride, segment.meta.file_size));
      const uint64_t remaining = remaining_work(work_budget, report);
      const uint64_t units = budgeted_units(remaining > pending ? remaining - pending : 0, cost.unit_cost, cost.units);
      if (units == 0) {
        report.outcome = MaintenanceOutcome::Incomplete;
        stopped = true;
        break;
      }
      RefinementRequest request;
      request.checkpoint_path =
          join_store_path(store.path, refinement_checkpoint_file_name(segment.meta.id.hex(), *pass));
      request.deadline = deadline;
      request.target_degree = profile.target_degree;
      request.max_degree = profile.max_degree;
      request.source_generation = generation;
      request.work_budget = units;
      request.pass = *pass;
      std::optional<ChainedRefinementInput> chained;
      if (last) {
        auto region = validate_graph_node_blocks(last->region.bytes);
        if (!region.ok()) return Err(TE::graph(GraphBuildError::node_blocks(region.error())));
        // The rows in the renumbered order, copied once a pass needs them.
        if (order && !renumbered) {
          // The passes left read the copy and the last graph in memory, not
          // the segment's pages: those the passes so far read (the graph
          // region) are given back before the copy, those the copy read
          // (codes and factors) after it.
          release_mapped_pages(segment);
          auto rows = copy_rows_in_renumbered_order(
              segment, *order, *store.file_system, join_store_path(store.path, format_segment_file_name(segment.meta.id)));
          if (!rows.ok()) return Err(convert_refinement_error(rows.error()));
          renumbered = std::move(rows).value();
          release_mapped_pages(segment);
        }
        chained = chain_after(region.value(), renumbered ? &*renumbered : nullptr, segment);
      } else {
        QE_TRY(bool resumed, probe_checkpoint(*store.file_system, request.checkpoint_path));
        if (resumed) ++report.checkpoints_resumed;
      }
      auto refined = run_graph_refinement_pass(environment, segment, request, chained ? &*chained : nullptr);
      if (!refined.ok()) {
        // A chained pass stopped by a cancellation or a close loses only its
        // own work, as one stopped by the deadline does.
        const GraphBuildError* graph = refined.error().graph_error();
        const bool interrupted =
            graph != nullptr && (graph->is<GraphBuildError::WorkBudgetExhausted>() ||
                                 graph->is<GraphBuildError::DeadlineExpired>() ||
                                 (last && (graph->is<GraphBuildError::Cancelled>() ||
                                           graph->is<GraphBuildError::StoreClose>())));
        if (!interrupted) return Err(convert_refinement_error(refined.error()));
        if (const auto* exhausted = graph->as<GraphBuildError::WorkBudgetExhausted>()) {
          QE_TRY(uint64_t bytes, multiply_work(exhausted->rows, cost.unit_cost));
          QE_TRY_VOID(charge_work(report, bytes));
        }
        report.outcome = MaintenanceOutcome::Incomplete;
        stopped = true;
        break;
      }
      QE_TRY(uint64_t bytes, multiply_work(refined->rows_processed, cost.unit_cost));
      if (bytes > UINT64_MAX - pending) return Err(TE::overflow());
      pending += bytes;
      if (refined->order) {
        renumbered.reset();
        order = std::move(refined->order);
      }
      last = std::move(refined).value();
      bits = static_cast<uint16_t>(bits | (1u << static_cast<uint8_t>(*pass)));
    }
    if (!last) return Ok{};

    // 7. The refined segment under its new id (from the last pass applied).
    const SegmentId new_id =
        next_generation_rewrite_id(generation, segment.meta.id, static_cast<uint64_t>(last->pass));
    auto rewritten = rewrite_segment_in_renumbered_order(
        ByteView(last->region.bytes), order ? &*order : nullptr, *store.file_system, store.path, store.file_sync,
        store.directory_sync, segment, new_id, &lexical_builder, renumbered ? &*renumbered : nullptr);
    renumbered.reset();
    if (!rewritten.ok()) return Err(convert_refinement_error(rewritten.error()));

    // 8. Publication.
    const SegmentId old_id = segment.meta.id;
    last.reset();
    candidate.reset();
    snapshot.value().reset();
    // The chain's rows, graphs and adjacency lists are freed: their pages
    // go back to the system rather than staying resident as free heap.
    release_free_heap_pages();
    auto published = publish_maintenance_result(store, old_id, rewritten.value());
    if (!published.ok()) return Err(TE::store(published.error()));
    if (!published.value()) {
      const std::string path = join_store_path(store.path, format_segment_file_name(new_id));
      auto removed = store.file_system->remove_file(path);
      if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
        return Err(TE::store(StoreError::io(path, removed.error())));
      return Ok{};
    }
    QE_TRY_VOID(charge_work(report, pending));
    if (stopped) return Ok{};
  }
}

}  // namespace qe
