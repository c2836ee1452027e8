/*
 * Shrinks the number of segments by merging a group of them into one graph-bearing segment. A call
 * takes the published snapshot, picks one group's inputs, sorts them by id and hashes those ids
 * into the names of a staged and an output segment. It then merges the inputs or reuses an earlier
 * merge, builds the staged segment's graph, rewrites it under the output id and publishes that in
 * the inputs' place. The consolidation checkpoint and the staged file on disk carry progress
 * between calls, and they are reused only while the same input set is chosen. Where files are
 * dropped, the checkpoint that names them goes last, so a failed removal can be tried again.
 */
#include "tier/tier_consolidation.h"

#include <algorithm>
#include <map>

#include "graph/segment_graph_attach.h"
#include "segment/query_caches.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_layout.h"
#include "store/active_lexical_map.h"
#include "sys/checksum.h"
#include "tier/consolidation_checkpoint.h"
#include "tier/maintenance_publication.h"
#include "tier/segment_graph_step.h"
#include "tier/segment_merge.h"
#include "tier/tier_ids.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

using TE = TierMaintenanceError;
using SegmentRef = std::shared_ptr<SealedSegment>;

// Two seeds keep the staged and the output id of one input set apart. Changing either changes the
// derived ids, so a checkpoint already on disk would no longer match and its merge would be
// discarded.
constexpr uint64_t kStagedSeed = 0x00194D3800000001ull;
constexpr uint64_t kOutputSeed = 0x00194D3800000002ull;

// Hashes the ids as one contiguous run of 16-byte values, so two inputs give 32 bytes. The seed
// yields the high half and its complement the low half. The span must not be empty, because
// front() is read unconditionally, and it must be sorted, because the same ids in another order
// hash to a different result.
SegmentId derive_id(std::span<const SegmentId> sorted_inputs, uint64_t seed) {
  const std::span<const uint8_t> bytes(sorted_inputs.front().bytes.data(), sorted_inputs.size() * 16);
  return segment_id_from_halves(xxh3_64_seeded(bytes, seed), xxh3_64_seeded(bytes, ~seed));
}

bool has_region(const SealedSegment& segment, RegionKind kind) {
  return find_region_entry(segment.header(), kind) != nullptr;
}

std::string segment_path(const Store& store, const SegmentId& id) {
  return join_store_path(store.path, format_segment_file_name(id));
}

// A file that is already gone counts as removed, so a cleanup that stopped halfway can be run
// again from the start.
Result<void, TE> remove_if_present(Store& store, const std::string& path) {
  auto removed = store.file_system->remove_file(path);
  if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
    return Err(TE::store(StoreError::io(path, removed.error())));
  return Ok{};
}

// Removes the staged file of a checkpoint, its build checkpoint and the
// consolidation checkpoint itself.
Result<void, TE> discard_checkpoint_state(Store& store, const ConsolidationCheckpoint& checkpoint) {
  QE_TRY_VOID(remove_if_present(store, segment_path(store, checkpoint.staged_id)));
  QE_TRY_VOID(remove_if_present(store, join_store_path(store.path, graph_checkpoint_file_name(checkpoint.staged_id.hex()))));
  // The checkpoint goes last: if a removal above fails, it still names the staged id and a later
  // call can find the files again.
  auto removed = remove_consolidation_checkpoint(*store.file_system, store.path);
  if (!removed.ok()) return Err(TE::consolidation(removed.error()));
  return Ok{};
}

// Step 14: whatever a checkpoint left behind.
Result<void, TE> discard_leftover_state(Store& store) {
  auto read = read_consolidation_checkpoint(*store.file_system, store.path);
  if (!read.ok()) {
    // A corrupt checkpoint yields no staged id to clean up by, so only the checkpoint itself is
    // removed. Other read errors are returned and leave it in place.
    if (read.error().is<ConsolidationError::CheckpointCorrupt>()) {
      auto removed = remove_consolidation_checkpoint(*store.file_system, store.path);
      if (!removed.ok()) return Err(TE::consolidation(removed.error()));
      return Ok{};
    }
    return Err(TE::consolidation(read.error()));
  }
  if (read.value()) return discard_checkpoint_state(store, *read.value());
  return Ok{};
}

// Segments are consolidated only with segments of their own vector shape and
// embedding epoch, so a store being re-embedded keeps consolidating each
// epoch's segments apart.
struct GroupKey {
  uint32_t dims = 0;
  std::optional<uint64_t> epoch;
  bool operator<(const GroupKey& o) const {
    if (dims != o.dims) return dims < o.dims;
    // An absent epoch orders before every present one and equals only another absent one, so
    // segments without an epoch form groups of their own.
    return epoch < o.epoch;
  }
};

// The counts decide whether the group is due; the lists hold the matching segments in manifest
// order, ready to be handed out as inputs.
struct Group {
  ConsolidationCounts counts;
  std::vector<SegmentRef> graph, plain;
};

Result<void, TE> add_counts(uint64_t& target, uint64_t value) {
  // Tested by subtraction, since the sum itself could wrap: with target at UINT64_MAX - 5, a value
  // of 5 fits and 6 is refused, leaving target unchanged.
  if (value > UINT64_MAX - target) return Err(TE::overflow());
  target += value;
  return Ok{};
}

}  // namespace

Result<std::vector<std::shared_ptr<SealedSegment>>, TierMaintenanceError> select_consolidation_inputs(
    const StoreSnapshot& snapshot) {
  std::map<GroupKey, Group> groups;
  std::vector<GroupKey> order;  // first appearance in manifest order
  for (const SegmentRef& segment : snapshot.segments->segments) {
    const GroupKey key{segment->meta.dims, segment->meta.epoch_id};
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    Group& group = it->second;
    const uint64_t rows = segment->meta.row_count;
    // Having graph node blocks is what puts a segment on the graph side; the two sides are counted
    // and chosen separately and are not mixed in one merge.
    if (has_region(*segment, RegionKind::GraphNodeBlocks)) {
      group.graph.push_back(segment);
      QE_TRY_VOID(add_counts(group.counts.graph_segments, 1));
      QE_TRY_VOID(add_counts(group.counts.graph_rows, rows));
      group.counts.largest_graph = std::max(group.counts.largest_graph, rows);
    } else {
      group.plain.push_back(segment);
      QE_TRY_VOID(add_counts(group.counts.plain_segments, 1));
      QE_TRY_VOID(add_counts(group.counts.plain_rows, rows));
    }
    // Keeps the number of inputs within 32 bits, which the checkpoint's cursor_input cast in
    // run_tier_consolidation relies on.
    if (group.counts.graph_segments > UINT32_MAX || group.counts.plain_segments > UINT32_MAX)
      return Err(TE::overflow());
  }
  // Walks the groups by first appearance because the map iterates by key: if a 768-dimension group
  // comes first in the manifest and a 384 one second, the map would offer 384 first. The first
  // group that triggers ends the search, so one call consolidates at most one group.
  for (const GroupKey& key : order) {
    Group& group = groups[key];
    switch (choose_consolidation_inputs(group.counts)) {
      case ConsolidationChoice::GraphSegments: return std::move(group.graph);
      case ConsolidationChoice::PlainSegments: return std::move(group.plain);
      case ConsolidationChoice::Nothing: break;
    }
  }
  return std::vector<SegmentRef>();
}

namespace {

// Step 4: kinds a merge cannot carry, postings without text, or identities
// in some inputs only.
bool inputs_have_layout_issue(const std::vector<SegmentRef>& inputs) {
  bool any_identities = false, all_identities = true;
  for (const SegmentRef& input : inputs) {
    for (const RegionEntry& entry : input->regions()) {
      const uint16_t kind = region_kind_number(entry.kind);
      // Kinds 1 to 7 and 11 to 14 pass; a single region of another kind, such as 8 or 15, rules
      // out the whole input set.
      if (!((kind >= 1 && kind <= 7) || (kind >= 11 && kind <= 14))) return true;
    }
    if (postings_lack_their_stored_text(*input)) return true;
    const bool identities = has_region(*input, RegionKind::DocumentVersions);
    any_identities = any_identities || identities;
    all_identities = all_identities && identities;
  }
  // Document versions must be present in all inputs or in none.
  return any_identities && !all_identities;
}

// Step 7: whether a finished merge of this input set can be reused.
Result<bool, TE> reuse_checkpoint(Store& store, std::span<const SegmentId> ids, const SegmentId& staged_id,
                                  const SegmentId& output_id, TierMaintenanceReport& report) {
  // False means the caller has to merge, either because no checkpoint exists or because a useless
  // one was just cleared away. Errors are kept for failures of reading or removing, where the
  // state on disk is uncertain.
  auto read = read_consolidation_checkpoint(*store.file_system, store.path);
  if (!read.ok()) {
    if (!read.error().is<ConsolidationError::CheckpointCorrupt>()) return Err(TE::consolidation(read.error()));
    auto removed = remove_consolidation_checkpoint(*store.file_system, store.path);
    if (!removed.ok()) return Err(TE::consolidation(removed.error()));
    return false;
  }
  if (!read.value()) return false;
  const ConsolidationCheckpoint& checkpoint = *read.value();
  // Comparing element by element is enough because the checkpoint stores its inputs in the same
  // ascending order as ids. Comparing the derived ids as well rejects a checkpoint whose names
  // came from other seeds.
  const bool same = checkpoint.inputs.size() == ids.size() && std::equal(ids.begin(), ids.end(), checkpoint.inputs.begin()) &&
                    checkpoint.staged_id == staged_id && checkpoint.output_id == output_id;
  if (!same) {
    QE_TRY_VOID(discard_checkpoint_state(store, checkpoint));
    return false;
  }
  const std::string staged_path = segment_path(store, staged_id);
  auto bytes = store.file_system->read_file(staged_path);
  if (!bytes.ok()) {
    // Only a missing staged file makes the checkpoint worthless. Another read error is returned
    // with the checkpoint kept, so the finished merge isn't thrown away over it.
    if (bytes.error().kind() != IoErrorKind::NotFound) return Err(TE::store(StoreError::io(staged_path, bytes.error())));
    QE_TRY_VOID(discard_checkpoint_state(store, checkpoint));
    return false;
  }
  // The digest covers the file's whole content, so a staged file that was cut short or changed
  // since the merge is dropped and merged anew.
  if (xxh3_64(*bytes) != checkpoint.staged_digest) {
    QE_TRY_VOID(discard_checkpoint_state(store, checkpoint));
    return false;
  }
  ++report.checkpoints_resumed;
  return true;
}

}  // namespace

ConsolidationChoice choose_consolidation_inputs(const ConsolidationCounts& c) {
  // Integer form of "largest / total < 0.7", widened to 128 bits because the products can exceed
  // 64. Two graph segments of 60 and 40 rows give 600 < 700 and merge; 70 and 30 give 700 < 700,
  // which is false, so they stay. Three or more merge whatever their sizes.
  const unsigned __int128 largest_tenfold = static_cast<unsigned __int128>(c.largest_graph) * 10;
  const unsigned __int128 total_sevenfold = static_cast<unsigned __int128>(c.graph_rows) * 7;
  if (c.graph_segments > 2 || (c.graph_segments == 2 && largest_tenfold < total_sevenfold))
    return ConsolidationChoice::GraphSegments;
  // Reached only when the graph side isn't due, so graph segments take precedence within a group.
  // Two plain segments of 15,000 rows reach the limit exactly and merge.
  if (c.plain_segments >= 2 && c.plain_rows >= 30000) return ConsolidationChoice::PlainSegments;
  return ConsolidationChoice::Nothing;
}

// Needs at least one id, as does consolidation_output_id.
SegmentId consolidation_staged_id(std::span<const SegmentId> sorted_inputs) {
  return derive_id(sorted_inputs, kStagedSeed);
}
SegmentId consolidation_output_id(std::span<const SegmentId> sorted_inputs) {
  return derive_id(sorted_inputs, kOutputSeed);
}

// An Ok return doesn't mean that something was published: it also covers nothing due, inputs that
// can't be merged, a stop for budget or deadline, and a refused publication. Budget and deadline
// stops before the merge set the outcome to Incomplete.
Result<void, TierMaintenanceError> run_tier_consolidation(Store& store, uint64_t work_budget,
                                                         const QueryDeadline& deadline,
                                                         TierMaintenanceReport& report) {
  // 1, 2. The snapshot and the inputs.
  auto snapshot = store.published_snapshot();
  if (!snapshot.ok()) return Err(TE::store(snapshot.error()));
  QE_TRY(std::vector<SegmentRef> inputs, select_consolidation_inputs(*snapshot.value()));
  // With no inputs due, a checkpoint on disk belongs to a set that is no longer chosen, so its
  // files are cleared.
  if (inputs.empty()) return discard_leftover_state(store);

  // 3 - 5. Ascending ids, a layout the merge can carry, one epoch.
  std::sort(inputs.begin(), inputs.end(),
            [](const SegmentRef& a, const SegmentRef& b) { return segment_id_less(a->meta.id, b->meta.id); });
  if (inputs_have_layout_issue(inputs)) return Ok{};
  const std::optional<uint64_t> epoch = inputs.front()->meta.epoch_id;
  // Selection already groups by epoch; this guards the single epoch value that is handed to
  // publication for the merged segment.
  for (const SegmentRef& input : inputs)
    if (input->meta.epoch_id != epoch)
      return Err(TE::consolidation(ConsolidationError::geometry("consolidation inputs disagree on their embedding epoch")));

  // 6, 7. The ids of this input set, and a finished merge to reuse.
  std::vector<SegmentId> ids;
  // Collected after the sort, so the derived ids depend on which segments are chosen and not on
  // their manifest order.
  for (const SegmentRef& input : inputs) ids.push_back(input->meta.id);
  const SegmentId staged_id = consolidation_staged_id(ids);
  const SegmentId output_id = consolidation_output_id(ids);
  QE_TRY(bool reused, reuse_checkpoint(store, ids, staged_id, output_id, report));

  // 8. The merge, when the budget pays for reading every input.
  if (!reused) {
    uint64_t input_bytes = 0;
    for (const SegmentRef& input : inputs) QE_TRY_VOID(add_counts(input_bytes, input->meta.file_size));
    // The merge is paid for in full or not started: inputs of 40 and 60 bytes need 100 units left,
    // so 100 is enough and 99 ends the call as Incomplete.
    if (remaining_work(work_budget, report) < input_bytes) {
      report.outcome = MaintenanceOutcome::Incomplete;
      return Ok{};
    }
    // Checked before the merge starts. An expired deadline is a normal stop that a later call can
    // continue from, while cancellation and a closing store are reported as errors.
    if (auto stop = poll_query_interruption(deadline, &snapshot.value()->close_cancel)) {
      if (*stop == InterruptReason::DeadlineExpired) {
        report.outcome = MaintenanceOutcome::Incomplete;
        return Ok{};
      }
      if (*stop == InterruptReason::Cancelled) return Err(TE::graph(GraphBuildError::cancelled(false)));
      return Err(TE::graph(GraphBuildError::store_close(false)));
    }
    const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
    auto merged = merge_segments_for_consolidation(*store.file_system, store.path, tokenizer, store.file_sync,
                                                   store.directory_sync, inputs, staged_id);
    if (!merged.ok()) return Err(TE::consolidation(merged.error()));
    // The merge can decline without failing; then no checkpoint is written and the inputs stay as
    // they are.
    if (!merged->merged) return Ok{};
    ConsolidationCheckpoint checkpoint;
    checkpoint.inputs = ids;
    checkpoint.staged_id = staged_id;
    checkpoint.output_id = output_id;
    checkpoint.staged_rows = merged->row_count;
    // The cursor stands at the input count because the checkpoint is written only after all inputs
    // have been merged.
    checkpoint.cursor_input = static_cast<uint32_t>(ids.size());
    checkpoint.staged_digest = merged->digest;
    // Written after the staged file, whose digest it records. If the process stops between the
    // two, the next call finds no checkpoint and merges again.
    auto written = write_consolidation_checkpoint(*store.file_system, store.path, checkpoint, store.file_sync,
                                                  store.directory_sync);
    if (!written.ok()) return Err(TE::consolidation(written.error()));
    // Charged once the merge is recorded. A reused merge skips this block and leaves the budget to
    // the graph build.
    QE_TRY_VOID(charge_work(report, input_bytes));
  }

  // 9 - 11. The staged segment's graph.
  auto staged = open_segment_file(*store.file_system, segment_path(store, staged_id), staged_id);
  if (!staged.ok()) return Err(TE::store(StoreError::segment(staged.error())));
  QE_TRY(std::optional<GraphBuildOutput> built,
         run_budgeted_graph_build(store, *snapshot.value(), *staged.value(), work_budget, deadline, report));
  // No graph yet: the staged file and checkpoint stay, so a later call with the same inputs skips
  // the merge and comes straight back to the graph.
  if (!built) return Ok{};

  // 12. Its time range, and the graph-bearing rewrite under the output id.
  auto columns = read_columns_region(*staged.value());
  if (!columns.ok()) return Err(TE::store(StoreError::segment(columns.error())));
  auto alive = read_alive_region(*staged.value());
  if (!alive.ok()) return Err(TE::store(StoreError::segment(alive.error())));
  auto bounds = compute_row_time_bounds(*columns, alive->alive);
  if (!bounds.ok()) return Err(TE::store(bounds.error()));
  auto rewritten = rewrite_segment_with_graph_region(ByteView(built->region.bytes), *store.file_system, store.path,
                                                     *staged.value(), output_id, store.file_sync,
                                                     store.directory_sync);
  if (!rewritten.ok()) return Err(TE::graph(rewritten.error()));
  // Lets go of the staged segment before publication and the removals below, which refer to it by
  // id alone.
  staged.value().reset();

  // 13. Publication; a refused one drops this consolidation's files.
  auto published =
      publish_consolidation_result(store, ids, rewritten.value(), bounds.value(), epoch, staged_id);
  if (!published.ok()) {
    // The error is either Checkpoint or Store. The second lookup is dereferenced without a test,
    // so a new alternative would need its own branch here.
    if (const auto* failed = published.error().as<MaintenancePublicationError::Checkpoint>())
      return Err(TE::consolidation(*failed->source));
    return Err(TE::store(*published.error().as<MaintenancePublicationError::Store>()->source));
  }
  if (!published.value()) {
    QE_TRY_VOID(remove_if_present(store, segment_path(store, staged_id)));
    QE_TRY_VOID(remove_if_present(store, join_store_path(store.path, graph_checkpoint_file_name(staged_id.hex()))));
    // The output file is named by output_id, which discard_checkpoint_state does not handle, so
    // the files are removed one by one here, again with the checkpoint last.
    QE_TRY_VOID(remove_if_present(store, segment_path(store, output_id)));
    auto removed = remove_consolidation_checkpoint(*store.file_system, store.path);
    if (!removed.ok()) return Err(TE::consolidation(removed.error()));
  }
  return Ok{};
}

}  // namespace qe
