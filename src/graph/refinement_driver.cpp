/*
 * Runs one refinement pass over a segment's graph in small steps, until the pass completes, the
 * work budget is spent or the pacer reports an interruption. run_graph_refinement_pass takes its
 * RefinementState fresh or from a stored checkpoint, and the step functions then change that
 * state, moving next_row, work_rows and phase forward. The source region and the exact rows are
 * only read, while new neighbour lists and flags collect in state.graph, which is encoded into a
 * region once the pass is complete. A chained pass gets region and rows from its caller instead,
 * and the row copiers and chain_after prepare that input after a renumbering.
 */
#include "graph/refinement_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "graph/flat_vamana_build.h"
#include "graph/graph_work_pacing.h"
#include "graph/refinement_checkpoint.h"
#include "graph/reorder_repair_passes.h"
#include "segment/row_subset_rewriter.h"
#include "quant/bits4/controlled.h"
#include "segment/segment_format.h"
#include "sys/checksum.h"
#include "sys/io_error.h"
#include "sys/store_error.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }
RefinementError geometry(std::string text) { return RefinementError::geometry(std::move(text)); }

// No reason gives no error, and the work goes on. The store-closing kind matters later: stop() in
// run_graph_refinement_pass writes no checkpoint for it.
std::optional<RefinementError> interruption_error(std::optional<InterruptReason> reason) {
  if (!reason) return std::nullopt;
  switch (*reason) {
    case InterruptReason::StoreClosing: return RefinementError::graph(GraphBuildError::store_close(false));
    case InterruptReason::Cancelled: return RefinementError::graph(GraphBuildError::cancelled(false));
    case InterruptReason::DeadlineExpired: return RefinementError::graph(GraphBuildError::deadline_expired(false));
  }
  // Reached only by a value that none of the cases names; it counts as a cancellation.
  return RefinementError::graph(GraphBuildError::cancelled(false));
}

// The whole state to the pass's checkpoint, its image charged while it exists.
Result<void, RefinementError> save_refinement_state(StoreFileSystem& fs, const GraphBuildEnvironment& env,
                                                    const RefinementRequest& request, const SealedSegment& segment,
                                                    RefinementState& state) {
  // Encoding comes first because the charge below needs the size of the image.
  QE_TRY(Bytes image, encode_refinement_checkpoint(state, request, segment.meta.id, segment.meta.dims));
  if (!state.reservation)
    return write_refinement_checkpoint_file(fs, request.checkpoint_path, image, env.file_sync, env.directory_sync);
  // The state's own charge. The reservation grows by the image for the length of the write: a
  // state charged 10 MB with a 4 MB image stands at 14 MB, then at 10 MB again.
  const uint64_t base = state.reservation->bytes();
  uint64_t peak = 0;
  if (__builtin_add_overflow(base, uint64_t{image.size()}, &peak)) return Err(geometry("checkpoint peak charge overflow"));
  auto raised = state.reservation->resize(peak);
  if (!raised.ok()) return Err(RefinementError::store(raised.error()));
  // The outcome is held rather than returned at once, so the charge goes back to base whether the
  // write succeeded or failed.
  auto written =
      write_refinement_checkpoint_file(fs, request.checkpoint_path, image, env.file_sync, env.directory_sync);
  (void)state.reservation->resize(base);
  return written;
}

// The enum value is the shift, so a pass with value 3 owns bit 0b1000. Values must stay below 16
// to fit the result.
uint16_t pass_bit(RefinementPass pass) { return static_cast<uint16_t>(1u << static_cast<uint8_t>(pass)); }

// The state a stored checkpoint describes, after it was checked against
// the request, the segment and its region.
Result<RefinementState, RefinementError> restore_state(RefinementCheckpoint cp, const GraphNodeRegion& region,
                                                       const SegmentMeta& meta, const RefinementRequest& request,
                                                       const GraphBuildEnvironment& env) {
  // Alpha is compared by its four bytes, not as a float, so only the identical bit pattern
  // resumes: 0.0 and -0.0 differ, while a NaN matches the same NaN.
  uint32_t request_alpha = 0, stored_alpha = 0;
  std::memcpy(&request_alpha, &request.refine_alpha, 4);
  std::memcpy(&stored_alpha, &cp.alpha, 4);
  // source_passes must equal the region's current bits, so a checkpoint begun before some other
  // pass was applied is refused. The batch size counts as well: changing it between calls gives up
  // the saved progress.
  if (cp.pass != request.pass || cp.target_degree != request.target_degree || cp.max_degree != request.max_degree ||
      cp.checkpoint_batch != request.checkpoint_batch || cp.seed != request.seed ||
      cp.node_count != region.node_count || cp.dims != meta.dims || stored_alpha != request_alpha ||
      cp.identity != meta.id.bytes || cp.source_passes != region.refinement_bits ||
      region.geometry.max_degree != request.max_degree)
    return Err(RefinementError::corrupt("checkpoint identity or refinement parameters do not match input"));
  RefinementState state;
  state.pass = cp.pass;
  state.target_degree = cp.target_degree;
  state.max_degree = cp.max_degree;
  state.graph.flags = std::move(cp.flags);
  state.graph.neighbors = std::move(cp.neighbors);
  // Geometry is taken from the region, whose max degree was just matched against both the request
  // and the checkpoint.
  state.graph.geometry = region.geometry;
  // These are the passes done before this one. The running pass's own bit is added only on
  // completion.
  state.graph.pass_bits = cp.source_passes;
  state.order = std::move(cp.permutation);
  state.queue.assign(cp.queue.begin(), cp.queue.end());
  state.seen = std::move(cp.seen);
  state.entries = std::move(cp.entries);
  state.best_node = cp.best_node;
  state.best_score = cp.best_score;
  state.next_row = cp.next_row;
  state.work_rows = cp.work_rows;
  state.phase = cp.phase;
  if (env.accountant) {
    auto reservation = MemoryReservation::create(env.accountant, MemoryComponent::Temporary);
    if (!reservation.ok()) return Err(RefinementError::store(reservation.error()));
    state.reservation.emplace(std::move(reservation).value());
  }
  // Charged last, when the restored vectors are already in the state, so the charge is worked out
  // from a full state.
  QE_TRY_VOID(charge_refinement_memory(state));
  return state;
}

// Rewrites every node's flags: bit 0 exactly on the entries, bit 1 kept.
Result<void, RefinementError> finish_seed_scan(RefinementState& state, uint32_t n) {
  if (!state.best_node) return Err(geometry("seed phase produced no candidate"));
  state.entries.push_back(*state.best_node);
  state.best_node.reset();
  // This zero is not compared with anything: while best_node is empty, the next scan takes its
  // first candidate whatever the score.
  state.best_score = 0.0;
  state.next_row = 0;
  if (state.entries.size() >= 4 || state.entries.size() >= n) {
    for (uint64_t i = 0; i < state.graph.flags.size(); ++i) {
      if (i > UINT32_MAX) return Err(geometry("entry row exceeds u32"));
      // Masking with the hub flag also clears an old entry mark, so a node that was an entry
      // before this pass and was not chosen again loses it.
      uint8_t flags = state.graph.flags[i] & kNodeFlagStitchHub;
      if (std::find(state.entries.begin(), state.entries.end(), static_cast<uint32_t>(i)) != state.entries.end())
        flags |= kNodeFlagEntrySeed;
      state.graph.flags[i] = flags;
    }
    state.phase = RefinementPhase::Complete;
  } else {
    state.phase = RefinementPhase::FarthestFirstScan;
  }
  return Ok{};
}

}  // namespace

// Slices one row after checking the row number and the total length. With 3 rows of 4 dimensions
// the span must hold 12 values, and row 2 is values 8 to 11. The result points into `rows` and is
// valid only as long as that storage.
Result<std::span<const float>, RefinementError> exact_row_of(std::span<const float> rows, uint32_t dims,
                                                            uint32_t row_count, uint32_t row) {
  if (row >= row_count) return Err(geometry("node " + num(row) + " is outside row count " + num(row_count)));
  uint64_t expected = 0;
  if (__builtin_mul_overflow(uint64_t{row_count}, uint64_t{dims}, &expected))
    return Err(geometry("exact row length overflow"));
  if (dims == 0 || rows.size() != expected)
    return Err(geometry("exact rows contain " + num(rows.size()) + " values, expected " + num(expected)));
  const uint64_t start = uint64_t{row} * dims;
  const uint64_t end = start + dims;
  if (end > rows.size()) return Err(geometry("exact row " + num(row) + " is unavailable"));
  return rows.subspan(static_cast<size_t>(start), dims);
}

// Both values are widened before the subtraction, so the difference is not rounded to float. Only
// the common length is compared: (1, 2) against (4, 6) gives 9 + 16 = 25, and extra values in the
// longer span are ignored.
double exact_squared_distance(std::span<const float> a, std::span<const float> b) {
  const size_t len = std::min(a.size(), b.size());
  double sum = 0.0;
  for (size_t i = 0; i < len; ++i) {
    const double diff = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += diff * diff;
  }
  return sum;
}

// Called after a row's result is stored. Both counters are tested before either moves, so an
// overflow error leaves the state as it was. `name` only labels the error text.
Result<void, RefinementError> advance_row(RefinementState& state, uint32_t n, const char* name) {
  if (state.next_row == UINT32_MAX) return Err(geometry(std::string(name) + " row overflow"));
  if (state.work_rows == UINT64_MAX) return Err(geometry(std::string(name) + " work overflow"));
  ++state.next_row;
  ++state.work_rows;
  if (state.next_row >= n) state.phase = RefinementPhase::Complete;
  return Ok{};
}

// Rows (1, 0) and (3, 4) give row_sum (4, 4) and squared_norm_sum 1 + 25 = 26. When the value
// count does not fit the shape the sums stay zero; run_seed_refit_step does not get to use them
// then, because its exact_row_of call fails first.
MedoidSums compute_medoid_sums(const ExactRows& rows) {
  MedoidSums sums;
  sums.row_sum.assign(rows.dims, 0.0);
  const uint64_t total = uint64_t{rows.node_count} * rows.dims;
  if (rows.values.size() != total) return sums;
  for (uint32_t r = 0; r < rows.node_count; ++r) {
    const float* row = rows.values.data() + uint64_t{r} * rows.dims;
    for (uint32_t i = 0; i < rows.dims; ++i) {
      sums.row_sum[i] += row[i];
      sums.squared_norm_sum += static_cast<double>(row[i]) * static_cast<double>(row[i]);
    }
  }
  return sums;
}

namespace {

// The exact medoid score, costing a read of all n rows. The candidate's own row is among them and
// adds zero.
Result<double, RefinementError> summed_distance(const ExactRows& rows, std::span<const float> row) {
  double score = 0.0;
  for (uint32_t r = 0; r < rows.node_count; ++r) {
    QE_TRY(std::span<const float> other, exact_row_of(rows.values, rows.dims, rows.node_count, r));
    score += exact_squared_distance(row, other);
  }
  return score;
}

// True when the closed form shows the candidate cannot reach `best` even
// after the rounding of both computations.
bool clearly_worse_medoid(const MedoidSums& sums, std::span<const float> row, uint32_t n, double best) {
  // magnitude adds up the absolute terms of dot. Where positive and negative terms cancel, dot is
  // small but its rounding error is not, and magnitude still shows the size of that error.
  double norm = 0.0, dot = 0.0, magnitude = 0.0;
  for (size_t i = 0; i < row.size(); ++i) {
    const double x = row[i];
    norm += x * x;
    dot += x * sums.row_sum[i];
    magnitude += std::fabs(x * sums.row_sum[i]);
  }
  // For rows (1, 0) and (3, 4) the candidate (1, 0) gives 2 * 1 - 2 * 4 + 26 = 20, the same as its
  // distances 0 + 20 added up.
  const double estimate = n * norm - 2.0 * dot + sums.squared_norm_sum;
  // The margin grows with every quantity that went into the estimate and with `best`, and the tiny
  // constant keeps it above zero when all of them are zero. Near ties therefore go to the exact
  // sum. A NaN makes the comparison below false, which also leads to exact scoring.
  const double error = 1e-9 * (n * norm + 2.0 * magnitude + sums.squared_norm_sum + std::fabs(best)) + 1e-300;
  return estimate - error > best;
}

}  // namespace

// Scores the row at next_row and remembers the best so far. In the medoid scan the lowest summed
// distance wins; in a farthest-first scan the row whose nearest entry is farthest away wins.
Result<void, RefinementError> run_seed_refit_step(RefinementState& state, const ExactRows& rows,
                                                  const MedoidSums* sums) {
  const uint32_t n = rows.node_count;
  if (n == 0) return Err(geometry("seed refit requires at least one row"));
  // The end of this function closes a scan itself, so this handles a state handed in with a
  // finished scan still open. If more entries are wanted, next_row is now 0 and the same call goes
  // on to score the first row of the next scan.
  if (state.next_row == n) {
    QE_TRY_VOID(finish_seed_scan(state, n));
    if (state.phase == RefinementPhase::Complete) return Ok{};
  }
  const uint32_t c = state.next_row;
  QE_TRY(std::span<const float> row, exact_row_of(rows.values, rows.dims, n, c));
  double score = 0.0;
  bool skip = false;
  if (state.phase == RefinementPhase::MedoidScan) {
    // Skipping needs an earlier best to compare against, so the first candidate of the scan is
    // scored exactly.
    if (sums != nullptr && sums->row_sum.size() == rows.dims && state.best_node &&
        clearly_worse_medoid(*sums, row, n, state.best_score)) {
      skip = true;
    } else {
      QE_TRY(score, summed_distance(rows, row));
    }
  } else if (state.phase == RefinementPhase::FarthestFirstScan) {
    if (std::find(state.entries.begin(), state.entries.end(), c) != state.entries.end()) {
      // A chosen entry must rank below every real distance. Its distance to itself is zero, the
      // same as that of a duplicate row, so a plain score could let it win the tie and be entered
      // twice.
      score = -std::numeric_limits<double>::infinity();
    } else {
      // Starts at infinity so the first entry sets it. Distances of 9, 4 and 16 to three entries
      // give a score of 4.
      score = std::numeric_limits<double>::infinity();
      for (uint32_t e : state.entries) {
        QE_TRY(std::span<const float> entry, exact_row_of(rows.values, rows.dims, n, e));
        score = std::min(score, exact_squared_distance(row, entry));
      }
    }
  } else {
    return Err(geometry("seed refit entered an invalid phase"));
  }
  // Candidates come in ascending id order, so keeping the best on equal
  // scores gives the lower id.
  if (skip) {
    // Not better than the best: nothing changes.
  } else if (!state.best_node) {
    state.best_node = c;
    state.best_score = score;
  } else if (state.phase == RefinementPhase::MedoidScan ? score < state.best_score : score > state.best_score) {
    state.best_node = c;
    state.best_score = score;
  }
  // The counters are moved here rather than through advance_row, which would mark the pass
  // complete at n. Here n ends only one scan, and finish_seed_scan picks the next phase. work_rows
  // is not reset between scans, so four scans of 100 rows count as 400.
  if (state.next_row == UINT32_MAX) return Err(geometry("seed row overflow"));
  if (state.work_rows == UINT64_MAX) return Err(geometry("seed work overflow"));
  ++state.next_row;
  ++state.work_rows;
  if (state.next_row == n) QE_TRY_VOID(finish_seed_scan(state, n));
  return Ok{};
}

// Collects the node's stored neighbours and their neighbours as candidates, prunes them to
// target_degree and tops the list up. Candidates come from the source region, not from lists
// already rewritten in the state, so a node's result does not depend on which nodes were done
// before it or on where a pass was resumed.
Result<void, RefinementError> run_alpha_reprune_step(RefinementState& state, const GraphNodeRegion& region,
                                                     const ExactRows& rows, float alpha) {
  const uint32_t v = state.next_row;
  const uint64_t r = state.max_degree;
  if (region.geometry.max_degree != r)
    return Err(geometry("graph max degree " + num(region.geometry.max_degree) + ", profile max degree " + num(r)));
  auto block = view_node_block(region, v);
  if (!block.ok()) return Err(RefinementError::node_blocks(block.error()));
  std::vector<uint32_t> stored;
  for (uint32_t s = 0; s < block->degree; ++s) stored.push_back(block->slot(s));
  std::vector<uint32_t> pool;
  // Room for r neighbours and up to r of each one's own: r = 32 reserves 32 + 1024 = 1056 ids.
  // Nothing is filtered here, so the pool can hold repeats and the node itself.
  pool.reserve(r + r * r);
  pool.insert(pool.end(), stored.begin(), stored.end());
  for (uint32_t u : stored) {
    auto other = view_node_block(region, u);
    if (!other.ok()) return Err(RefinementError::node_blocks(other.error()));
    for (uint32_t s = 0; s < other->degree; ++s) pool.push_back(other->slot(s));
  }
  // Both helpers below get the rows as a whole, so the shape is checked before either of them
  // runs.
  if (rows.values.size() != uint64_t{rows.node_count} * rows.dims || rows.dims == 0)
    return Err(geometry("exact rows contain " + num(rows.values.size()) + " values, expected " +
                        num(uint64_t{rows.node_count} * rows.dims)));
  auto pruned = robust_prune_neighbors(rows, v, pool, alpha, state.target_degree);
  if (!pruned.ok()) return Err(RefinementError::graph(pruned.error()));
  std::vector<uint32_t> list = std::move(pruned).value();
  // The top-up is given the stored neighbours and the full degree r, where the prune was given
  // target_degree.
  QE_TRY_VOID(top_up_neighbors_by_exact_distance(rows, v, stored, r, list));
  const uint64_t n = state.graph.neighbors.size();
  // The write below indexes the state's own lists, so their count is the bound; the same count
  // tells advance_row when the pass is complete.
  if (v >= n) return Err(geometry("node " + num(v) + " is outside row count " + num(n)));
  state.graph.neighbors[v] = std::move(list);
  return advance_row(state, static_cast<uint32_t>(n), "re-prune");
}

// `order` names the old row for each new row, so {2, 0, 1} puts old row 2 first. Codes, factors
// and exact rows are all copied with the same list, which keeps one index meaning one row in all
// three.
Result<RenumberedRows, RefinementError> copy_rows_in_renumbered_order(const SealedSegment& segment,
                                                                     std::span<const uint32_t> order) {
  const std::vector<uint64_t> kept(order.begin(), order.end());
  auto vectors = copy_vector_rows_for_rewrite(segment, kept, segment.meta.dims);
  if (!vectors.ok()) return Err(RefinementError::store(vectors.error()));
  // A segment of another scheme, or one whose factors do not come back one per row, stops here
  // before the exact rows are copied.
  if (segment.meta.scheme != QuantizationScheme::Bit4 || vectors->bit4_factors.size() != order.size())
    return Err(geometry("renumbering requires Bit4 factors"));
  auto exact = copy_rescore_rows_for_rewrite(segment, kept, segment.meta.dims);
  if (!exact.ok()) return Err(RefinementError::store(exact.error()));
  return RenumberedRows{std::move(exact).value(), std::move(vectors->codes), std::move(vectors->bit4_factors)};
}

namespace {

// Rows of the segment's VectorRescore region read this much at a time.
constexpr uint64_t kRowBlockBytes = uint64_t{8} << 20;

// The exact rows in `order`, read a block at a time through the file, the
// region's checksum checked over every byte; none when anything differs from
// a well-formed region or the read fails.
std::optional<std::vector<float>> read_exact_rows_in_order(const SealedSegment& segment,
                                                           std::span<const uint32_t> order, StoreFileSystem& fs,
                                                           const std::string& path) {
  const uint64_t n = segment.meta.row_count;
  const uint64_t d = segment.meta.dims;
  const RegionEntry* entry = find_region_entry(segment.header(), RegionKind::VectorRescore);
  if (entry == nullptr || order.size() != n || d == 0) return std::nullopt;
  auto shape = read_vector_region_header_for_query(segment, RegionKind::VectorRescore);
  const uint64_t stride = 4 * d;
  // The length must be the header plus exactly n rows. The block reads below then stay inside the
  // region and cover all of it, as the checksum needs.
  if (!shape.ok() || shape->header.scheme != 0 || shape->body.size() != n * stride ||
      entry->length != kVectorRegionHeaderLen + n * stride)
    return std::nullopt;
  // The new row for each old row: order {2, 0, 1} becomes {1, 2, 0}. UINT32_MAX marks a free slot,
  // so a repeated row is caught. With n distinct rows below n no slot stays free, and the copy
  // below writes each output row once.
  std::vector<uint32_t> inverse(n, UINT32_MAX);
  for (uint64_t j = 0; j < n; ++j) {
    if (order[j] >= n || inverse[order[j]] != UINT32_MAX) return std::nullopt;
    inverse[order[j]] = static_cast<uint32_t>(j);
  }
  std::vector<float> out(n * d);
  Xxh3Stream checksum;
  // The header is hashed from the mapping and the rows from the file. They are read in stored
  // order, because the hash depends on byte order, and `inverse` then scatters them to their new
  // places.
  checksum.update(segment.bytes().data() + entry->offset, kVectorRegionHeaderLen);
  // With 768 dimensions a row takes 3072 bytes and a block holds 2730 whole rows. The lower limit
  // of 1 lets a row wider than a block still be read by itself.
  const uint64_t block_rows = std::max<uint64_t>(1, kRowBlockBytes / stride);
  for (uint64_t first = 0; first < n; first += block_rows) {
    const uint64_t rows = std::min(block_rows, n - first);
    auto block = fs.read_range(path, entry->offset + kVectorRegionHeaderLen + first * stride, rows * stride);
    if (!block.ok() || block->size() != rows * stride) return std::nullopt;
    checksum.update(*block);
    for (uint64_t i = 0; i < rows; ++i)
      std::memcpy(out.data() + uint64_t{inverse[first + i]} * d, block->data() + i * stride, stride);
  }
  // The digest is known only after the last block, when `out` is already full; a mismatch throws
  // all of it away.
  if (checksum.digest() != entry->checksum) return std::nullopt;
  return out;
}

}  // namespace

Result<RenumberedRows, RefinementError> copy_rows_in_renumbered_order(const SealedSegment& segment,
                                                                     std::span<const uint32_t> order,
                                                                     StoreFileSystem& fs, const std::string& path) {
  std::optional<std::vector<float>> exact = read_exact_rows_in_order(segment, order, fs, path);
  if (!exact) return copy_rows_in_renumbered_order(segment, order);
  // Only the exact rows came through the file. Codes and factors are copied through the segment,
  // as in the other overload.
  const std::vector<uint64_t> kept(order.begin(), order.end());
  auto vectors = copy_vector_rows_for_rewrite(segment, kept, segment.meta.dims);
  if (!vectors.ok()) return Err(RefinementError::store(vectors.error()));
  if (segment.meta.scheme != QuantizationScheme::Bit4 || vectors->bit4_factors.size() != order.size())
    return Err(geometry("renumbering requires Bit4 factors"));
  return RenumberedRows{std::move(*exact), std::move(vectors->codes), std::move(vectors->bit4_factors)};
}

// The spans point into `rows` or the segment, so whichever supplied them must outlive the returned
// input.
ChainedRefinementInput chain_after(const GraphNodeRegion& region, const RenumberedRows* rows,
                                   const SealedSegment& segment) {
  ChainedRefinementInput input{region, {}, {}, {}};
  if (rows != nullptr) {
    input.exact = rows->exact;
    input.codes = ByteView(rows->codes);
    input.factors = rows->factors;
    return input;
  }
  // A view that fails leaves its span empty and raises no error here. Missing exact rows show up
  // later, when the pass that reads them checks their count.
  if (auto exact = view_f32_rescore(segment); exact.ok()) input.exact = *exact;
  if (auto codes = view_bit4_codes(segment); codes.ok()) input.codes = *codes;
  if (auto header = read_vector_region_header(segment, RegionKind::VectorFactors); header.ok())
    if (auto factors = view_bit4_factors(segment, *header); factors.ok()) input.factors = *factors;
  return input;
}

// A result means the pass is complete. Running out of budget or being interrupted comes back as an
// error, and a later call with the same request picks up from the checkpoint, if one was written.
Result<RefinementResult, RefinementError> run_graph_refinement_pass(const GraphBuildEnvironment& env,
                                                                    const SealedSegment& segment,
                                                                    const RefinementRequest& request,
                                                                    const ChainedRefinementInput* chained) {
  StoreFileSystem& fs = env.fs != nullptr ? *env.fs : os_file_system();
  GraphWorkPacer pacer(request.deadline, env.close_cancel, request.checkpoint_batch);
  // A chained pass keeps no checkpoint: it neither resumes nor saves one.
  const bool keeps_checkpoint = chained == nullptr;
  // Owns the region when it is read here, so that the reference below can name either this one or
  // the chained one for the rest of the call.
  std::optional<GraphNodeRegion> read_region;
  if (chained == nullptr) {
    QE_TRY(GraphNodeRegion stored, read_refinement_region(segment));
    read_region.emplace(std::move(stored));
  }
  const GraphNodeRegion& region = chained != nullptr ? chained->region : *read_region;
  if (region.refinement_bits & pass_bit(request.pass)) return Err(RefinementError::already_applied(request.pass));
  if (region.node_count != segment.meta.row_count)
    return Err(geometry("graph rows " + num(region.node_count) + ", segment rows " + num(segment.meta.row_count)));

  std::optional<RefinementState> started;
  std::optional<Bytes> stored;
  if (keeps_checkpoint) {
    // A missing file only means there is no progress yet. Other read errors end the call, since
    // starting afresh would pass over saved work.
    auto file = fs.read_file(request.checkpoint_path);
    if (file.ok()) {
      stored = std::move(file).value();
    } else if (file.error().kind() != IoErrorKind::NotFound) {
      return Err(RefinementError::graph(make_checkpoint_io_error(request.checkpoint_path, file.error())));
    }
  }
  // A chained pass also comes this way, as it has read no file.
  if (!stored) {
    QE_TRY(RefinementState fresh, begin_refinement_state(region, request.pass, request.target_degree,
                                                         request.max_degree, env.accountant));
    started.emplace(std::move(fresh));
  } else {
    auto decoded = read_refinement_checkpoint(*stored);
    Result<RefinementState, RefinementError> restored =
        decoded.ok() ? restore_state(std::move(decoded).value(), region, segment.meta, request, env)
                     : Result<RefinementState, RefinementError>(Err(decoded.error()));
    if (!restored.ok()) {
      // A checkpoint that cannot be used is dropped; the next call starts over.
      QE_TRY_VOID(remove_refinement_checkpoint_files(fs, request.checkpoint_path));
      return Err(restored.error());
    }
    started.emplace(std::move(restored).value());
  }
  RefinementState& state = *started;
  const uint32_t n = region.node_count;

  // Exact rows and codes, read once for the call (the passes that use them).
  std::span<const float> exact;
  Bit4BuildView bit4;
  if (chained != nullptr) {
    // Chained rows must follow the chained region's order: after a renumbering, the segment's own
    // rows would pair nodes with the wrong vectors.
    exact = chained->exact;
  } else if (request.pass != RefinementPass::Renumber && request.pass != RefinementPass::ConnectivityRepair) {
    auto rescore = view_f32_rescore(segment);
    if (!rescore.ok()) return Err(RefinementError::segment(rescore.error()));
    exact = *rescore;
  }
  const uint32_t dims = region.geometry.logical_dims;
  const ExactRows rows{exact, dims, n};
  if (request.pass == RefinementPass::NeighborReorder && chained != nullptr) {
    bit4 = Bit4BuildView{n, dims, chained->factors, chained->codes, bit4_code_bytes(dims), env.kernels};
  } else if (request.pass == RefinementPass::NeighborReorder) {
    auto codes = view_bit4_codes(segment);
    if (!codes.ok()) return Err(RefinementError::segment(codes.error()));
    auto vectors = read_vector_region_header(segment, RegionKind::VectorFactors);
    if (!vectors.ok()) return Err(RefinementError::segment(vectors.error()));
    auto factors = view_bit4_factors(segment, *vectors);
    if (!factors.ok()) return Err(RefinementError::segment(factors.error()));
    bit4 = Bit4BuildView{n, dims, *factors, *codes, bit4_code_bytes(dims), env.kernels};
  }

  const bool uses_exact_rows = request.pass == RefinementPass::SeedRefit ||
                               request.pass == RefinementPass::AlphaReprune ||
                               request.pass == RefinementPass::NeighborReorder;
  bool exact_rows_checked = false;
  std::optional<MedoidSums> medoid_sums;
  // A checkpoint holds the whole graph ((4R + 2) n bytes): it is written when
  // the call stops short with unsaved work and after long unsaved work
  // (graph_work_pacing.h), never by a call that completes the pass.
  const uint64_t start_rows = state.work_rows;
  uint64_t saved_rows = start_rows;
  const uint64_t budget = request.work_budget;
  pacer.begin_work(start_rows);
  // Saves unsaved rows and then hands the reason back; if the save fails, its error takes the
  // reason's place. When the store is closing nothing is written, and rows done since the last
  // save are repeated by a later call.
  const auto stop = [&](RefinementError reason) -> RefinementError {
    const GraphBuildError* graph = reason.graph_error();
    if (keeps_checkpoint && state.work_rows > saved_rows && (graph == nullptr || !graph->is<GraphBuildError::StoreClose>())) {
      auto saved = save_refinement_state(fs, env, request, segment, state);
      if (!saved.ok()) return std::move(saved).error();
    }
    return reason;
  };
  while (state.phase != RefinementPhase::Complete) {
    const uint64_t done = state.work_rows - start_rows;
    // Tested before each step, so a zero budget does no rows. The loop condition comes first, so a
    // pass whose last row uses up the budget still completes.
    if (done >= budget) return Err(stop(RefinementError::graph(GraphBuildError::work_budget_exhausted(done))));
    if (auto stopped = interruption_error(pacer.poll(state.work_rows))) return Err(stop(std::move(*stopped)));
    if (!exact_rows_checked && uses_exact_rows) {
      // The row count times dimensions must match the stored values.
      QE_TRY(std::span<const float> first, exact_row_of(exact, dims, n, 0));
      (void)first;
      exact_rows_checked = true;
    }
    switch (request.pass) {
      case RefinementPass::Renumber: QE_TRY_VOID(run_renumber_step(state)); break;
      case RefinementPass::AlphaReprune:
        QE_TRY_VOID(run_alpha_reprune_step(state, region, rows, request.refine_alpha));
        break;
      case RefinementPass::SeedRefit:
        // The sums cost a read of all rows and are not part of the state, so each call that
        // reaches a medoid row builds them once. A call resumed in a later scan does without them.
        if (state.phase == RefinementPhase::MedoidScan && !medoid_sums) medoid_sums = compute_medoid_sums(rows);
        QE_TRY_VOID(run_seed_refit_step(state, rows, medoid_sums ? &*medoid_sums : nullptr));
        break;
      case RefinementPass::NeighborReorder:
        QE_TRY_VOID(run_neighbor_reorder_step(state, rows, bit4, request.seed));
        break;
      case RefinementPass::ConnectivityRepair: QE_TRY_VOID(run_connectivity_repair_step(state)); break;
    }
    if (keeps_checkpoint && state.phase != RefinementPhase::Complete && state.work_rows > saved_rows &&
        pacer.save_due()) {
      QE_TRY_VOID(save_refinement_state(fs, env, request, segment, state));
      // Moved only after the write succeeded, so stop() does not count rows as saved when they are
      // not.
      saved_rows = state.work_rows;
      pacer.saved();
    }
  }

  // Set after the loop, so saved states keep the source's bits, which restore_state compares with
  // the region.
  state.graph.pass_bits |= pass_bit(request.pass);
  RefinementResult result;
  result.pass = request.pass;
  result.node_count = n;
  result.rows_processed = state.work_rows - start_rows;
  if (request.pass == RefinementPass::Renumber) {
    // The inverse and the region are both made from state.order, so it is moved into the result
    // last.
    QE_TRY(std::vector<uint32_t> inverse, invert_renumber_permutation(state.order, segment.meta.row_count));
    QE_TRY(result.region, encode_refined_graph_region(region, state.graph, &state.order));
    result.inverse = std::move(inverse);
    result.order = std::move(state.order);
  } else {
    QE_TRY(result.region, encode_refined_graph_region(region, state.graph, nullptr));
  }
  // Removed only after encoding succeeded; a failed encode leaves any saved checkpoint in place.
  if (keeps_checkpoint) QE_TRY_VOID(remove_refinement_checkpoint_files(fs, request.checkpoint_path));
  return result;
}

}  // namespace qe
