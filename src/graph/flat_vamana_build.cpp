/*
 * Builds a graph over the rows of one sealed segment, in batches that can be interrupted,
 * checkpointed and resumed. The run validates the segment, opens views of its codes, factors and
 * exact rows, restores or creates the build state, then inserts rows in the stored order and, for
 * a two-pass build, refines them in reverse. Phase and position together form one progress number,
 * which decides when a checkpoint is due and when the row budget is spent. A finished graph is
 * encoded into node blocks, and only then is the checkpoint removed.
 */
#include "graph/flat_vamana_build.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "graph/graph_build_checkpoint.h"
#include "graph/graph_work_pacing.h"
#include "quant/bits4/controlled.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Applied to the squared norm, so a row's length may differ from 1 by only about half of this.
constexpr double kAngularTolerance = 0.001;
constexpr uint32_t kInterruptEvery = 64;

// Gives nullopt when there is nothing to stop for; the return after the switch covers an enum
// value outside the named cases.
std::optional<GraphBuildError> interruption_error(std::optional<InterruptReason> reason) {
  if (!reason) return std::nullopt;
  switch (*reason) {
    case InterruptReason::StoreClosing: return GraphBuildError::store_close(false);
    case InterruptReason::Cancelled: return GraphBuildError::cancelled(false);
    case InterruptReason::DeadlineExpired: return GraphBuildError::deadline_expired(false);
  }
  return GraphBuildError::cancelled(false);
}

// A row holding a NaN or an infinity skips the norm test rather than failing it; the first finite
// row out of tolerance ends the scan.
Result<void, GraphBuildError> check_angular_rows(std::span<const float> rows, uint32_t n, uint32_t d) {
  for (uint32_t r = 0; r < n; ++r) {
    const float* row = rows.data() + uint64_t{r} * d;
    double norm = 0.0;
    bool finite = true;
    for (uint32_t i = 0; i < d; ++i) {
      if (!std::isfinite(row[i])) finite = false;
      norm += static_cast<double>(row[i]) * static_cast<double>(row[i]);
    }
    if (!finite) continue;
    if (std::fabs(norm - 1.0) > kAngularTolerance) return Err(GraphBuildError::angular_norm(r, norm, kAngularTolerance));
  }
  return Ok{};
}

// Resume checks 1-3: the stored parameters must be the request's, bit for bit.
Result<void, GraphBuildError> accept_checkpoint(const BuildCheckpointHeader& h, const GraphBuildRequest& request,
                                                const SealedSegment& segment) {
  if (h.two_pass != (request.two_pass != 0))
    return Err(GraphBuildError::checkpoint_corrupt("pass count does not match requested build"));
  // Comparing bit patterns makes the match exact: 0.0 and -0.0 differ, while a NaN with the same
  // bits matches itself, which == would deny.
  const auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  if (h.target_degree != request.target_degree || h.max_degree != request.max_degree ||
      h.construction_width != request.construction_width || h.checkpoint_batch != request.checkpoint_batch ||
      h.node_count != segment.meta.row_count || h.dims != segment.meta.dims || h.seed != request.seed ||
      bits(h.build_alpha) != bits(request.build_alpha) || bits(h.refine_alpha) != bits(request.refine_alpha) ||
      h.identity != segment.meta.id.bytes)
    return Err(GraphBuildError::checkpoint_corrupt("checkpoint identity or graph parameters do not match input"));
  if (h.phase == BuildPhase::Refinement && request.two_pass == 0)
    return Err(GraphBuildError::checkpoint_corrupt("one-pass build cannot resume refinement"));
  return Ok{};
}

// A corrupt or mismatching checkpoint is removed before the call fails.
GraphBuildError discard_checkpoint(StoreFileSystem& fs, const std::string& path, GraphBuildError error) {
  // If the removal itself fails, that error is returned in place of the reason for discarding.
  auto removed = remove_build_checkpoint_files(fs, path);
  if (!removed.ok()) return std::move(removed).error();
  return error;
}

// One build run. It keeps references to the environment, segment and request, so all three must
// outlive it. The state is empty until the checkpoint step of run() and is destroyed again by
// assemble().
class FlatBuild {
 public:
  FlatBuild(const GraphBuildEnvironment& env, const SealedSegment& segment, const GraphBuildRequest& request)
      : env_(env), segment_(segment), request_(request), pacer_(request.deadline, env.close_cancel, request.checkpoint_batch) {}

  Result<GraphBuildOutput, GraphBuildError> run();

 private:
  // Dereferences the state, so it may be called only while the state exists.
  uint64_t progress() const {
    return graph_build_progress(state_->phase, state_->next_position, n_, request_.two_pass != 0);
  }
  std::optional<GraphBuildError> interruption() const {
    return interruption_error(pacer_.poll(state_ ? progress() : 0));
  }
  Result<void, GraphBuildError> write_checkpoint();
  // An interruption between two rows: unsaved rows are saved first (except
  // when the store is closing), so the next call loses nothing.
  GraphBuildError stop(GraphBuildError reason);
  Result<GraphBuildOutput, GraphBuildError> assemble();

  const GraphBuildEnvironment& env_;
  const SealedSegment& segment_;
  const GraphBuildRequest& request_;
  uint32_t n_ = 0;
  uint32_t d_ = 0;
  GraphBuildInputs inputs_;
  // Empty before initialisation and after assembly.
  std::optional<GraphBuildState> state_;
  // The progress already held by the checkpoint file, or the starting value of a fresh build; rows
  // beyond it would be lost if the call ended now.
  uint64_t saved_progress_ = 0;
  GraphWorkPacer pacer_;
};

// Saves the phase, position, parameters and adjacency. The header repeats each request value that
// accept_checkpoint compares, so a field added to one must be added to the other.
Result<void, GraphBuildError> FlatBuild::write_checkpoint() {
  GraphBuildState& s = *state_;
  BuildCheckpointHeader h;
  h.phase = s.phase;
  h.two_pass = request_.two_pass != 0;
  h.target_degree = request_.target_degree;
  h.max_degree = request_.max_degree;
  h.construction_width = request_.construction_width;
  h.checkpoint_batch = request_.checkpoint_batch;
  h.node_count = n_;
  h.dims = d_;
  h.next_position = s.next_position;
  h.seed = request_.seed;
  h.build_alpha = request_.build_alpha;
  h.refine_alpha = request_.refine_alpha;
  h.identity = segment_.meta.id.bytes;
  QE_TRY(uint64_t length, build_checkpoint_length(n_, request_.max_degree));
  // The image is charged to the working memory while it exists.
  const uint64_t working = s.reservation.bytes();
  uint64_t with_image = 0;
  if (__builtin_add_overflow(working, length, &with_image))
    return Err(GraphBuildError::geometry("checkpoint accounting overflow"));
  // Charged before encoding, so a budget that cannot hold the image fails here, with the graph
  // state untouched.
  auto charged = s.reservation.resize(with_image);
  if (!charged.ok()) return Err(GraphBuildError::memory_accounting(charged.error()));
  Result<void, GraphBuildError> outcome = Ok{};
  {
    // This scope destroys the image before the reservation shrinks back, so the charge covers the
    // buffer for its whole life.
    Bytes image;
    outcome = encode_build_checkpoint(h, s.adjacency.degrees, s.adjacency.slots, image);
    if (outcome.ok())
      outcome = write_checkpoint_file(*env_.fs, request_.checkpoint_path, image, env_.file_sync, env_.directory_sync);
  }
  (void)s.reservation.resize(working);  // shrinking always succeeds
  // Tested only after the reservation has shrunk, so a failed write does not leave the image
  // charged. The saved progress below moves only on success.
  if (!outcome.ok()) return outcome;
  saved_progress_ = progress();
  pacer_.saved();
  if (env_.statistics != nullptr) {
    env_.statistics->checkpoint_writes += 1;
    env_.statistics->checkpoint_bytes += length;
  }
  return Ok{};
}

// Returns the reason for stopping, unless saving the rows fails; then the save error takes its
// place. Nothing is written when progress has not passed the last save.
GraphBuildError FlatBuild::stop(GraphBuildError reason) {
  if (!reason.is<GraphBuildError::StoreClose>() && progress() > saved_progress_) {
    auto written = write_checkpoint();
    if (!written.ok()) return std::move(written).error();
  }
  return reason;
}

Result<GraphBuildOutput, GraphBuildError> FlatBuild::run() {
  // 1. Interruption (an expired deadline waits for the first batch).
  if (auto stopped = interruption()) return Err(std::move(*stopped));
  n_ = segment_.meta.row_count;
  d_ = segment_.meta.dims;

  // 2. Unit norms of an angular store.
  if (env_.profile && env_.profile->angular) {
    auto rows = view_f32_rescore(segment_);
    if (!rows.ok()) return Err(GraphBuildError::segment_input(rows.error()));
    // The row count is capped by the values actually present, so the check cannot read past the
    // view: 1000 values at 128 dimensions allow 7 rows. The maximum with 1 avoids dividing by
    // zero.
    QE_TRY_VOID(check_angular_rows(*rows, static_cast<uint32_t>(std::min<uint64_t>(n_, rows->size() / std::max(d_, 1u))), d_));
  }

  // 3. Scheme and row count.
  if (segment_.meta.scheme != QuantizationScheme::Bit4)
    return Err(GraphBuildError::geometry("flat Vamana requires Bit4 scheme 4, got " +
                                         num(scheme_number(segment_.meta.scheme))));
  if (n_ == 0) return Err(GraphBuildError::geometry("flat Vamana requires at least one row"));

  // 4. Views of the codes, factors and exact rows.
  auto codes = view_bit4_codes(segment_);
  if (!codes.ok()) return Err(GraphBuildError::segment_input(codes.error()));
  auto factor_read = read_vector_region_header(segment_, RegionKind::VectorFactors);
  if (!factor_read.ok()) return Err(GraphBuildError::segment_input(factor_read.error()));
  auto factors = view_bit4_factors(segment_, *factor_read);
  if (!factors.ok()) return Err(GraphBuildError::segment_input(factors.error()));
  auto exact = view_f32_rescore(segment_);
  if (!exact.ok()) return Err(GraphBuildError::segment_input(exact.error()));
  // The exact distance code asks for the chosen kernel family, so this comes before any row is
  // measured.
  ensure_distance_kernels();
  inputs_.bit4 = Bit4BuildView{n_, d_, *factors, *codes, bit4_code_bytes(d_), env_.kernels};
  inputs_.exact = ExactRows{*exact, d_, n_};

  // 5. The checkpoint: absent starts afresh, present resumes.
  StoreFileSystem& fs = *env_.fs;
  std::optional<BuildCheckpoint> checkpoint;
  {
    auto file = fs.read_file(request_.checkpoint_path);
    if (!file.ok()) {
      // Only a missing file means a fresh start. Any other read error fails the call and leaves
      // the checkpoint alone, since it may still be usable.
      if (file.error().kind() != IoErrorKind::NotFound)
        return Err(make_checkpoint_io_error(request_.checkpoint_path, file.error()));
    } else {
      // The file and its decoded form are charged while they exist.
      auto charge = adopt_memory_reservation(env_.accountant, 2 * uint64_t{file->size()}, MemoryComponent::Temporary);
      // Lack of memory says nothing about the file, so the checkpoint is kept for a later call.
      if (!charge.ok()) return Err(GraphBuildError::memory_accounting(charge.error()));
      auto decoded = read_build_checkpoint(*file);
      if (!decoded.ok()) return Err(discard_checkpoint(fs, request_.checkpoint_path, std::move(decoded).error()));
      auto accepted = accept_checkpoint(decoded->header, request_, segment_);
      if (!accepted.ok()) return Err(discard_checkpoint(fs, request_.checkpoint_path, std::move(accepted).error()));
      checkpoint = std::move(decoded).value();
    }
  }
  // The checkpoint's arrays are moved into the adjacency, not copied; only its header is read
  // afterwards.
  std::optional<BuildAdjacency> restored;
  if (checkpoint) {
    BuildAdjacency a;
    a.node_count = n_;
    a.max_degree = request_.max_degree;
    a.slots = std::move(checkpoint->slots);
    a.degrees = std::move(checkpoint->degrees);
    restored = std::move(a);
  }
  QE_TRY(GraphBuildState fresh, initialise_graph_build_state(inputs_, request_, env_.accountant, std::move(restored)));
  state_.emplace(std::move(fresh));
  GraphBuildState& s = *state_;
  if (checkpoint) {
    s.phase = checkpoint->header.phase;
    s.next_position = checkpoint->header.next_position;
    if (s.phase == BuildPhase::Insertion) {
      // The position counts finished rows in build order, not node ids: a position of 3 marks
      // order[0], order[1] and order[2].
      for (uint32_t p = 0; p < s.next_position; ++p) s.inserted[s.order[p]] = 1;
    } else {
      // Past the insertion phase every row is already in the graph.
      std::fill(s.inserted.begin(), s.inserted.end(), uint8_t{1});
    }
    checkpoint.reset();
  }

  // 6. Start progress.
  s.start_progress = progress();
  // What was just restored is on disk already, so only rows added from here on count as unsaved.
  saved_progress_ = s.start_progress;
  pacer_.begin_work(s.start_progress);

  // 7. Batches.
  for (;;) {
    if (auto stopped = interruption()) return Err(stop(std::move(*stopped)));
    // A state restored as complete skips the batch and goes straight to assembly.
    if (s.phase != BuildPhase::Complete) {
      const bool refinement = s.phase == BuildPhase::Refinement;
      const float alpha = refinement ? request_.refine_alpha : request_.build_alpha;
      // Refinement derives its own seed, so the two passes do not share one; a resumed pass
      // computes the same value again.
      const uint64_t phase_seed = refinement ? (request_.seed ^ kRefinementSeedMask) : request_.seed;
      const uint64_t start = s.next_position;
      uint64_t end = 0;
      if (__builtin_add_overflow(start, uint64_t{request_.checkpoint_batch}, &end))
        return Err(GraphBuildError::geometry("batch end overflow"));
      // The last batch may be short: with 1000 rows and batches of 256, the one starting at 768
      // ends at 1000, not 1024.
      end = std::min<uint64_t>(end, n_);
      for (uint64_t p = start; p < end; ++p) {
        if (p % kInterruptEvery == 0) {
          // Must be set before the poll, because both progress() and a checkpoint written by
          // stop() read it. A stale value would make the next call repeat finished rows.
          s.next_position = static_cast<uint32_t>(p);  // rows before p are inserted
          if (auto stopped = interruption()) return Err(stop(std::move(*stopped)));
        }
        // Refinement walks the order backwards: with 5 rows, positions 0 to 4 visit indexes 4 to
        // 0.
        const uint64_t index = refinement ? n_ - 1 - p : p;
        if (index >= s.order.size())
          return Err(GraphBuildError::geometry("build order position " + num(index) + " is unavailable"));
        const uint32_t v = s.order[static_cast<size_t>(index)];
        if (v >= n_) return Err(GraphBuildError::node_outside_rows(v, n_));
        // An error here returns at once without saving; the next call resumes from the last
        // checkpoint, if there is one.
        QE_TRY_VOID(insert_graph_row(s, inputs_, request_, v, alpha, phase_seed));
      }
      s.next_position = static_cast<uint32_t>(end);
      if (end == n_) {
        if (s.phase == BuildPhase::Insertion && request_.two_pass != 0) {
          // Progress does not jump at the change of phase: with 100 rows, insertion at position
          // 100 and refinement at position 0 both count as 100.
          s.phase = BuildPhase::Refinement;
          s.next_position = 0;
          std::fill(s.inserted.begin(), s.inserted.end(), uint8_t{1});
        } else {
          s.phase = BuildPhase::Complete;
        }
      }
      // A graph that has just been completed is not polled, so an interruption at this point
      // cannot hold up its assembly.
      if (s.phase != BuildPhase::Complete) {
        if (auto stopped = interruption()) return Err(stop(std::move(*stopped)));
      }
    }

    // A finished graph is assembled and returned without a checkpoint; a
    // budget stop saves the rows, and long unsaved work is saved.
    const uint64_t now = progress();
    // Guards the unsigned subtraction below, which would wrap to a huge delta.
    if (now < s.start_progress) return Err(GraphBuildError::geometry("graph work progress regressed"));
    const uint64_t delta = now - s.start_progress;
    const bool complete = s.phase == BuildPhase::Complete;
    // The budget is tested only between batches, so it can be overshot: a budget of 100 with
    // batches of 64 stops after 128 rows. Even a budget of 0 lets one batch through, so repeated
    // calls still advance.
    const bool budget_stop = !complete && request_.row_budget && delta >= *request_.row_budget;
    if (!complete && now > saved_progress_ && (budget_stop || pacer_.save_due())) QE_TRY_VOID(write_checkpoint());
    if (complete) {
      QE_TRY(GraphBuildOutput output, assemble());
      // Counts only the rows of this call, not those restored from a checkpoint.
      output.rows_processed = delta;
      return output;
    }
    if (budget_stop) return Err(GraphBuildError::work_budget_exhausted(delta));
  }
}

// Encodes the finished graph and gives up the build state. After the reset near the end, the local
// reference to the state is dangling and progress() must not be called.
Result<GraphBuildOutput, GraphBuildError> FlatBuild::assemble() {
  GraphBuildState& s = *state_;
  if (s.phase != BuildPhase::Complete)
    return Err(GraphBuildError::geometry("graph artifact requested before every pass completed"));
  // Above this limit adding 127 would wrap in 32 bits; 0xFFFFFF80 + 127 is exactly 0xFFFFFFFF.
  if (d_ > 0xFFFFFF80u) return Err(GraphBuildError::geometry("padded dimensions overflow"));
  // Rounds up to a multiple of 128: 100 becomes 128, 128 stays, 129 becomes 256.
  const uint32_t padded = (d_ + 127) & ~127u;
  auto geometry = compute_graph_node_geometry(d_, padded, request_.max_degree);
  if (!geometry.ok()) return Err(GraphBuildError::node_blocks(geometry.error()));
  const GraphNodeGeometry g = *geometry;
  const uint64_t c = g.code_bytes();

  // The assembly arena: padded codes, node inputs and blocks, trailer, seeds.
  uint64_t arena = 0;
  // Used twice: first for the per-row node bytes, then for the new reservation total, which is the
  // arena on top of what is already held.
  uint64_t part = 0;
  if (__builtin_mul_overflow(uint64_t{n_}, c, &arena) ||
      __builtin_mul_overflow(uint64_t{n_}, uint64_t{g.stride} + 48, &part) || __builtin_add_overflow(arena, part, &arena) ||
      __builtin_add_overflow(arena, 128 + 4 * uint64_t{s.entries.size()}, &arena) ||
      __builtin_add_overflow(arena, s.reservation.bytes(), &part))
    return Err(GraphBuildError::geometry("encode arena overflow"));
  auto charged = s.reservation.resize(part);
  if (!charged.ok()) return Err(GraphBuildError::memory_accounting(charged.error()));

  const uint64_t code_len = bit4_code_bytes(d_);
  std::vector<uint8_t> padded_codes;
  std::vector<GraphNodeRecord> records;
  QE_TRY(uint64_t code_capacity, grow_graph_vector(padded_codes, uint64_t{n_} * c, "padded code"));
  QE_TRY(uint64_t record_capacity, grow_graph_vector(records, n_, "node input"));
  (void)code_capacity;
  (void)record_capacity;
  // The copy below writes only the real code bytes, so this fill is what makes the padding zero.
  padded_codes.assign(static_cast<size_t>(uint64_t{n_} * c), 0);
  for (uint32_t i = 0; i < n_; ++i) {
    QE_TRY(ByteView code, bit4_code_row_of(inputs_.bit4, i));
    QE_TRY(Bit4FactorWords f, bit4_factors_of(inputs_.bit4, i));
    QE_TRY(std::span<const uint32_t> neighbours, view_adjacency_row(s.adjacency, i));
    uint8_t* slot = padded_codes.data() + uint64_t{i} * c;
    std::memcpy(slot, code.data(), static_cast<size_t>(std::min<uint64_t>(code_len, code.size())));
    GraphNodeRecord record;
    // The code and neighbour fields are views into padded_codes and the adjacency, so neither may
    // be resized or freed before the encoding is done.
    record.code = ByteView(slot, static_cast<size_t>(c));
    record.factors[0] = f[0];
    record.factors[1] = f[1];
    record.factors[2] = f[2];
    record.neighbours = neighbours;
    record.flags = std::find(s.entries.begin(), s.entries.end(), i) != s.entries.end() ? kNodeFlagEntrySeed : 0;
    records.push_back(record);
  }
  auto encoded = encode_graph_node_region(records, g);
  if (!encoded.ok()) return Err(GraphBuildError::node_blocks(encoded.error()));

  // The seeds are copied because the originals die with the state.
  std::vector<uint32_t> entry_copy(s.entries.begin(), s.entries.end());
  uint64_t retained = 0;
  if (__builtin_mul_overflow(uint64_t{entry_copy.size()}, uint64_t{4}, &retained))
    return Err(GraphBuildError::geometry("retained entry bytes overflow"));
  if (__builtin_add_overflow(retained, uint64_t{encoded->bytes.size()}, &retained))
    return Err(GraphBuildError::geometry("retained graph bytes overflow"));

  // The working set goes; the reservation keeps only what is returned.
  records = {};
  padded_codes = {};
  // Moved out before the reset; left inside, the reservation would be destroyed with the state
  // while the returned bytes still need its charge.
  MemoryReservation reservation = std::move(s.reservation);
  state_.reset();
  (void)reservation.resize(retained);  // shrinking always succeeds

  // Removal waits until encoding has succeeded, so a failed encoding leaves the last checkpoint
  // for another call. A failed removal fails the build.
  QE_TRY_VOID(remove_build_checkpoint_files(*env_.fs, request_.checkpoint_path));
  // The trailing 0 is the processed row count, which run() fills in.
  GraphBuildOutput out{std::move(encoded).value(), std::move(entry_copy), std::move(reservation), 0};
  return out;
}

}  // namespace

// Maps phase and position to one number that grows through the whole build. With 1000 rows,
// refinement at position 250 gives 1250, and completion gives 2000 for two passes or 1000 for one.
// Widening to 64 bits before adding or shifting keeps large row counts from overflowing.
uint64_t graph_build_progress(BuildPhase phase, uint32_t next_position, uint32_t n, bool two_pass) {
  switch (phase) {
    case BuildPhase::Insertion: return next_position;
    case BuildPhase::Refinement: return uint64_t{n} + next_position;
    case BuildPhase::Complete: return uint64_t{n} << (two_pass ? 1 : 0);
  }
  return 0;
}

Result<GraphBuildOutput, GraphBuildError> build_flat_vamana_graph(const GraphBuildEnvironment& env,
                                                                  const SealedSegment& segment,
                                                                  const GraphBuildRequest& request) {
  FlatBuild build(env, segment, request);
  return build.run();
}

}  // namespace qe
