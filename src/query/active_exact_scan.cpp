#include "query/active_exact_scan.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "query/pooled_segment_scan.h"
#include "query/query_plan_counters.h"
#include "scan/rescore.h"

namespace qe {
namespace {

// One block of the segment with selected rows: its vectors and its selected
// rows numbered from the block's first row.
struct SelectedBlock {
  uint64_t first_row = 0;
  uint64_t rows = 0;
  std::span<const float> vectors;
  ::Roaring local;
};

using BlockOutcome = Result<ExactQueryResult, QueryError>;
// A range's blocks in order, up to and including the first that failed.
using RangeOutcome = std::vector<BlockOutcome>;

// The exact top-n of one block, on the calling thread.
BlockOutcome scan_block(const SelectedBlock& block, std::span<const float> query, uint64_t d, uint64_t n,
                        const ExactDispatchContext& context, MemoryReservation& reservation) {
  ExactDispatchContext serial = context;
  serial.pool = nullptr;
  return dispatch_exact_vector_query(block.vectors, block.rows, block.local, query, d, n, serial, reservation);
}

// Ranges of consecutive blocks on the pool: a worker scans its blocks one by
// one, exactly as the calling thread would, and stops at the first failure.
class ActiveExactJob final : public QueryPoolJob {
 public:
  ActiveExactJob(const std::vector<SelectedBlock>& blocks, std::span<const float> query, uint64_t d, uint64_t n,
                 const ExactDispatchContext& context, uint64_t slots)
      : blocks_(blocks), query_(query), d_(d), n_(n), context_(context), completion(slots, 0) {}

  // The range's reservations are given back before its slot is filled, so
  // a query that has all its slots holds no worker's memory any more.
  void run_range(uint64_t slot, uint64_t start, uint64_t end) override {
    completion.fill(slot, scan_range(start, end));
  }
  void fill_worker_fault(uint64_t slot) noexcept override {
    RangeOutcome outcome;
    outcome.push_back(Err(QueryError::from_scan(ScanError::worker_panic())));
    completion.fill(slot, std::move(outcome));
  }

 private:
  RangeOutcome scan_range(uint64_t start, uint64_t end) const {
    RangeOutcome outcome;
    auto reservations = new_temporary_scan_reservation(context_.accountant);
    if (!reservations.ok()) {
      outcome.push_back(Err(std::move(reservations).error()));
      return outcome;
    }
    for (uint64_t b = start; b < end; ++b) {
      outcome.push_back(scan_block(blocks_[b], query_, d_, n_, context_, reservations.value().entries));
      if (!outcome.back().ok()) break;
    }
    return outcome;
  }

  const std::vector<SelectedBlock>& blocks_;
  const std::span<const float> query_;
  const uint64_t d_;
  const uint64_t n_;
  const ExactDispatchContext context_;

 public:
  // Last member: destroyed first, waiting for every posted range.
  PoolJobCompletion<RangeOutcome> completion;
};

// Ranges of whole blocks holding about rows / count rows each: block b goes
// to the range its middle row falls in.
std::vector<std::pair<uint64_t, uint64_t>> block_ranges(const std::vector<SelectedBlock>& blocks, uint64_t rows,
                                                        uint64_t count) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t before = 0, b = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t first = b;
    const uint64_t limit = rows / count * (i + 1) + std::min(i + 1, rows % count);
    while (b < blocks.size() && (i + 1 == count || before + blocks[b].rows / 2 < limit)) before += blocks[b++].rows;
    if (b > first) ranges.emplace_back(first, b);
  }
  return ranges;
}

// Each block's outcome in block order: on the calling thread, or as ranges
// of blocks on the pool when the segment is large enough for the exact
// query's parallel thresholds.
Result<std::vector<RangeOutcome>, QueryError> scan_blocks(const std::vector<SelectedBlock>& blocks,
                                                           std::span<const float> query, uint64_t d, uint64_t n,
                                                           const ExactDispatchContext& context,
                                                           MemoryReservation& reservation) {
  uint64_t rows = 0;
  for (const SelectedBlock& block : blocks) rows += block.rows;
  const uint64_t chunks = exact_query_chunk_count(rows, d, context);
  std::vector<RangeOutcome> outcomes;
  if (chunks == 1 || blocks.size() < 2) {
    RangeOutcome serial;
    for (const SelectedBlock& block : blocks) {
      serial.push_back(scan_block(block, query, d, n, context, reservation));
      if (!serial.back().ok()) break;
    }
    outcomes.push_back(std::move(serial));
    return outcomes;
  }
  const auto ranges = block_ranges(blocks, rows, chunks);
  QE_TRY(const ExactJobReservations charged, reserve_exact_query_job(context, ranges.size()));
  ActiveExactJob job(blocks, query, d, n, context, ranges.size());
  {
    auto posting = context.pool->begin_posting();
    if (!posting.ok()) return Err(QueryError::from_store(std::move(posting).error()));
    const uint64_t v = std::min(context.pool->worker_count(), kMaxExactChunks);
    if (v == 0 || posting.value().worker_count() < v) return Err(QueryError::from_scan(ScanError::window_overflow()));
    for (uint64_t i = 0; i < ranges.size(); ++i) {
      if (!job.completion.add_pending())
        return Err(QueryError::from_store(StoreError::synchronization("exact query completion")));
      if (!posting.value().send(exact_chunk_worker(context.exact_worker_ticket, i, v), job, i, ranges[i].first,
                                ranges[i].second))
        job.fill_worker_fault(i);
    }
  }
  (void)job.completion.wait_all(*context.deadline);
  if (auto stop = pool_job_interruption(*context.deadline, context.close_cancel)) return Err(std::move(*stop));
  if (job.completion.poisoned())
    return Err(QueryError::from_store(StoreError::synchronization("exact query completion")));
  for (auto& slot : job.completion.take_slots()) {
    if (!slot) return Err(QueryError::from_store(StoreError::synchronization("exact query result slot")));
    outcomes.push_back(std::move(*slot));
  }
  return outcomes;
}

}  // namespace

Result<ExactQueryResult, QueryError> scan_active_segment_exact(const ActiveSegment& segment,
                                                               const ::Roaring& selection,
                                                               std::span<const float> query, uint64_t n,
                                                               const ExactDispatchContext& context,
                                                               MemoryReservation& reservation) {
  ExactQueryResult result;
  if (!segment.dims || segment.row_count() == 0) return result;
  const uint64_t d = *segment.dims;
  std::vector<SelectedBlock> blocks;
  for_each_active_row_block(segment, [&](const ActiveRowBlock& block) {
    const uint64_t first = block.first_row, end = block.first_row + block.rows;
    const uint64_t selected_rows = roaring_bitmap_range_cardinality(&selection.roaring, first, end);
    if (selected_rows == 0) return true;
    SelectedBlock selected{first, block.rows, block.vectors, {}};
    // A block selected whole is one range, not a row at a time: this runs on
    // the calling thread before any block is scanned.
    if (selected_rows == block.rows) {
      selected.local.addRange(0, block.rows);
      blocks.push_back(std::move(selected));
      return true;
    }
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&selection.roaring, &it);
    if (roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(first))) {
      while (it.has_value && it.current_value < end) {
        selected.local.add(static_cast<uint32_t>(it.current_value - first));
        roaring_advance_uint32_iterator(&it);
      }
    }
    blocks.push_back(std::move(selected));
    return true;
  });
  QE_TRY(std::vector<RangeOutcome> outcomes, scan_blocks(blocks, query, d, n, context, reservation));

  // The blocks' hits merged in block order; the first failed block ends the
  // scan with its error.
  TopKWithTies merged(n, 0);
  uint64_t b = 0;
  for (RangeOutcome& range : outcomes) {
    for (BlockOutcome& scanned : range) {
      if (!scanned.ok()) return Err(std::move(scanned).error());
      const uint64_t first = blocks[b++].first_row;
      const ExactQueryResult& part = scanned.value();
      if (__builtin_add_overflow(result.scanned_elements, part.scanned_elements, &result.scanned_elements) ||
          __builtin_add_overflow(result.scanned_bytes, part.scanned_bytes, &result.scanned_bytes))
        return Err(QueryError::from_scan(ScanError::window_overflow()));
      for (uint64_t id : part.worker_ids)
        if (std::find(result.worker_ids.begin(), result.worker_ids.end(), id) == result.worker_ids.end())
          result.worker_ids.push_back(id);
      if (part.lowest_score) note_lowest_score(result.lowest_score, *part.lowest_score);
      for (const ScoredRow& hit : part.hits) push_topk_with_ties(merged, hit.row + first, hit.score);
    }
  }
  result.hits = finish_topk_with_ties(merged);
  result.worker_count = result.worker_ids.size();
  return result;
}

}  // namespace qe
