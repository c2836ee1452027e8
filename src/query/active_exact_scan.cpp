#include "query/active_exact_scan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "query/pooled_segment_scan.h"
#include "query/query_plan_counters.h"
#include "scan/rescore.h"

namespace qe {
namespace {

// One block of the segment with selected rows: its vectors, and whether all
// of its rows are selected (then it shares one local row set with every
// whole block of its size).
struct SelectedBlock {
  uint64_t first_row = 0;
  uint64_t rows = 0;
  std::span<const float> vectors;
  const ::Roaring* whole = nullptr;
};

// What a run of consecutive blocks adds up to, as the merge in block order
// would: sums, worker identities in first-seen order, the lowest score and
// the hits (segment rows) merged into one top-n with ties. A failed block
// ends the run: its error is kept, the blocks before it stay counted.
struct RangeOutcome {
  std::vector<ScoredRow> hits;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  std::optional<float> lowest_score;
  std::optional<QueryError> error;
};

void note_worker(std::vector<uint64_t>& ids, uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Adds one block's or range's sums; false on overflow.
bool add_sums(RangeOutcome& into, uint64_t elements, uint64_t bytes) {
  return !__builtin_add_overflow(into.scanned_elements, elements, &into.scanned_elements) &&
         !__builtin_add_overflow(into.scanned_bytes, bytes, &into.scanned_bytes);
}

// The selected rows of a block that is not selected whole, numbered from the
// block's first row.
::Roaring local_selection(const ::Roaring& selection, const SelectedBlock& block) {
  ::Roaring local;
  const uint64_t end = block.first_row + block.rows;
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&selection.roaring, &it);
  if (roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(block.first_row))) {
    while (it.has_value && it.current_value < end) {
      local.add(static_cast<uint32_t>(it.current_value - block.first_row));
      roaring_advance_uint32_iterator(&it);
    }
  }
  return local;
}

// Blocks [start, end) one by one on the calling thread, each scanned as an
// exact query of its own (so each charges and polls as it always has), the
// hits merged as they come.
RangeOutcome scan_block_range(const std::vector<SelectedBlock>& blocks, uint64_t start, uint64_t end,
                              const ::Roaring& selection, std::span<const float> query, uint64_t d, uint64_t n,
                              const ExactDispatchContext& context, MemoryReservation& reservation) {
  ExactDispatchContext serial = context;
  serial.pool = nullptr;
  RangeOutcome outcome;
  TopKWithTies merged(n, 0);
  for (uint64_t b = start; b < end; ++b) {
    const SelectedBlock& block = blocks[b];
    // The next block's first rows are asked for while this one ends.
    serial.following = b + 1 < end ? blocks[b + 1].vectors : std::span<const float>();
    std::optional<::Roaring> local;
    if (block.whole == nullptr) local.emplace(local_selection(selection, block));
    auto scanned = dispatch_exact_vector_query(block.vectors, block.rows, local ? *local : *block.whole, query, d, n,
                                               serial, reservation);
    if (!scanned.ok()) {
      outcome.error = std::move(scanned).error();
      break;
    }
    const ExactQueryResult& part = scanned.value();
    if (!add_sums(outcome, part.scanned_elements, part.scanned_bytes)) {
      outcome.error = QueryError::from_scan(ScanError::window_overflow());
      break;
    }
    for (uint64_t id : part.worker_ids) note_worker(outcome.worker_ids, id);
    if (part.lowest_score) note_lowest_score(outcome.lowest_score, *part.lowest_score);
    for (const ScoredRow& hit : part.hits) push_topk_with_ties(merged, hit.row + block.first_row, hit.score);
  }
  outcome.hits = finish_topk_with_ties(merged);
  return outcome;
}

// Ranges of consecutive blocks on the pool: a worker scans its blocks one by
// one, exactly as the calling thread would, and stops at the first failure.
class ActiveExactJob final : public QueryPoolJob {
 public:
  ActiveExactJob(const std::vector<SelectedBlock>& blocks, const ::Roaring& selection, std::span<const float> query,
                 uint64_t d, uint64_t n, const ExactDispatchContext& context, uint64_t slots)
      : blocks_(blocks), selection_(selection), query_(query), d_(d), n_(n), context_(context), completion(slots, 0) {}

  // The range's reservations are given back before its slot is filled, so
  // a query that has all its slots holds no worker's memory any more.
  void run_range(uint64_t slot, uint64_t start, uint64_t end) override {
    completion.fill(slot, scan_range(start, end));
  }
  void fill_worker_fault(uint64_t slot) noexcept override {
    RangeOutcome outcome;
    outcome.error = QueryError::from_scan(ScanError::worker_panic());
    completion.fill(slot, std::move(outcome));
  }

 private:
  RangeOutcome scan_range(uint64_t start, uint64_t end) const {
    auto reservations = new_temporary_scan_reservation(context_.accountant);
    if (!reservations.ok()) {
      RangeOutcome outcome;
      outcome.error = std::move(reservations).error();
      return outcome;
    }
    return scan_block_range(blocks_, start, end, selection_, query_, d_, n_, context_, reservations.value().entries);
  }

  const std::vector<SelectedBlock>& blocks_;
  const ::Roaring& selection_;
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

// Each range's outcome in block order: one range on the calling thread, or
// ranges of blocks on the pool when the segment is large enough for the
// exact query's parallel thresholds.
Result<std::vector<RangeOutcome>, QueryError> scan_blocks(const std::vector<SelectedBlock>& blocks,
                                                           const ::Roaring& selection, std::span<const float> query,
                                                           uint64_t d, uint64_t n,
                                                           const ExactDispatchContext& context,
                                                           MemoryReservation& reservation) {
  uint64_t rows = 0;
  for (const SelectedBlock& block : blocks) rows += block.rows;
  const uint64_t chunks = exact_query_chunk_count(rows, d, context);
  std::vector<RangeOutcome> outcomes;
  if (chunks == 1 || blocks.size() < 2) {
    outcomes.push_back(scan_block_range(blocks, 0, blocks.size(), selection, query, d, n, context, reservation));
    return outcomes;
  }
  const auto ranges = block_ranges(blocks, rows, chunks);
  QE_TRY(const ExactJobReservations charged, reserve_exact_query_job(context, ranges.size()));
  ActiveExactJob job(blocks, selection, query, d, n, context, ranges.size());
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
  // Blocks selected whole share one local row set per block size (every
  // block but the last has the chunk's size); the others get theirs where
  // they are scanned.
  std::map<uint64_t, ::Roaring> whole_sets;
  for_each_active_row_block(segment, [&](const ActiveRowBlock& block) {
    const uint64_t first = block.first_row, end = block.first_row + block.rows;
    const uint64_t selected_rows = roaring_bitmap_range_cardinality(&selection.roaring, first, end);
    if (selected_rows == 0) return true;
    SelectedBlock selected{first, block.rows, block.vectors, nullptr};
    if (selected_rows == block.rows) {
      auto [at, added] = whole_sets.try_emplace(block.rows);
      if (added) at->second.addRange(0, block.rows);
      selected.whole = &at->second;
    }
    blocks.push_back(selected);
    return true;
  });
  QE_TRY(std::vector<RangeOutcome> outcomes, scan_blocks(blocks, selection, query, d, n, context, reservation));

  // The ranges merged in block order; the first failed block ends the scan
  // with its error.
  TopKWithTies merged(n, 0);
  for (RangeOutcome& range : outcomes) {
    if (__builtin_add_overflow(result.scanned_elements, range.scanned_elements, &result.scanned_elements) ||
        __builtin_add_overflow(result.scanned_bytes, range.scanned_bytes, &result.scanned_bytes))
      return Err(QueryError::from_scan(ScanError::window_overflow()));
    for (uint64_t id : range.worker_ids) note_worker(result.worker_ids, id);
    if (range.lowest_score) note_lowest_score(result.lowest_score, *range.lowest_score);
    if (range.error) return Err(std::move(*range.error));
    for (const ScoredRow& hit : range.hits) push_topk_with_ties(merged, hit.row, hit.score);
  }
  result.hits = finish_topk_with_ties(merged);
  result.worker_count = result.worker_ids.size();
  return result;
}

}  // namespace qe
