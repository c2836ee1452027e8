/*
 * Keeps what searches of one segment share: the validated region, the entry seeds, the row norm
 * bounds and a pool of scratches, all guarded by the cache's mutex.
 * get_or_build_graph_search_cache fills the first three on first use and hands out copies.
 * acquire_graph_scratch lends a scratch, waiting while the pool is used up, and the checkout's
 * destructor gives it back and wakes a waiter. Memory for a new scratch is reserved before it is
 * allocated, and the reservation travels with the scratch.
 */
#include "graph/graph_search_cache.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "segment/segment_layout.h"
#include "sys/platform.h"
#include "sys/template_text.h"

namespace qe {
namespace {

// Block offsets must stay below this because a frontier entry stores them in 32 bits.
constexpr uint64_t kBlockOffsetLimit = uint64_t{1} << 32;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A negative value means no override; 0 is a real override and gives a pool of capacity zero.
std::atomic<int64_t> g_capacity_override{-1};

StoreError poisoned_cache() { return StoreError::synchronization(kGraphSearchCacheLock); }

// Finds the GraphNodeBlocks region in the directory and checks its range.
Result<ByteView, StoreError> locate_graph_region(const SealedSegment& segment) {
  for (const RegionEntry& entry : segment.regions()) {
    if (entry.kind != RegionKind::GraphNodeBlocks) continue;
    auto bytes = check_region_range(segment.bytes(), entry);
    if (!bytes.ok()) return Err(StoreError::segment(bytes.error()));
    return *bytes;
  }
  return Err(StoreError::segment(SegmentError::missing_region(RegionKind::GraphNodeBlocks)));
}

// The cached geometry over the region's current bytes, or the region read
// and validated in full on first use.
Result<GraphNodeRegion, StoreError> current_region(GraphSearchCache& cache, const SealedSegment& segment,
                                                   bool* loaded_now) {
  // The cached view's bytes are replaced by the segment's current ones, since the region only
  // borrows them. Only the length is compared here; the blocks are not validated again.
  if (cache.region) {
    QE_TRY(ByteView bytes, locate_graph_region(segment));
    if (bytes.size() != cache.region->bytes.size()) {
      return Err(StoreError::segment(SegmentError::geometry(fill_template(
          "cached graph region length {}, current length {}", cache.region->bytes.size(), bytes.size()))));
    }
    GraphNodeRegion region = *cache.region;
    region.bytes = bytes;
    return region;
  }
  auto checked = read_graph_region(segment);
  if (!checked.ok()) return Err(StoreError::segment(checked.error()));
  QE_TRY(ByteView bytes, locate_graph_region(segment));
  auto region = validate_graph_node_blocks(bytes);
  if (!region.ok())
    return Err(StoreError::segment(SegmentError::graph(std::make_shared<GraphNodeRegionError>(region.error()))));
  // Stored only after the read and the validation have succeeded, so a failure leaves the cache
  // empty and the next call tries again.
  cache.region = *region;
  *loaded_now = true;
  return *region;
}

GraphSearchError node_region(GraphNodeRegionError error) {
  return GraphSearchError::node_region(std::make_shared<GraphNodeRegionError>(std::move(error)));
}

// Copies the bytes because p need not be aligned for a float.
float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Takes f0 * f1 as a row's norm, widens it by f0 times the rounding step of f1, and returns the
// smallest low and largest high end over all rows. When no finite range can be given, the result
// is 0 to infinity, which rules out no row.
Result<RowNormBounds, GraphSearchError> compute_graph_node_norm_bounds(const GraphNodeRegion& region,
                                                                       const GraphSearchInterruption* interruption) {
  const GraphNodeGeometry& g = region.geometry;
  // Rounds up, so 7 padded dimensions take 4 bytes.
  const uint64_t code_bytes = (uint64_t{g.padded_dims} + 1) / 2;
  double lower = kInfinity, upper = 0.0;
  bool unbounded = false;
  for (uint32_t i = 0; i < region.node_count; ++i) {
    // Polls at rows 0, 256, 512 and so on, which keeps the cost low; the poll after the loop
    // covers the rows since the last one.
    if (i % 256 == 0) QE_TRY_VOID(poll_graph_search_interruption(interruption));
    const uint64_t offset = uint64_t{i} * g.stride;
    uint64_t end = 0;
    // The end covers the code and the 12 factor bytes. With a stride of 128, row 33554432 would
    // start at exactly 2^32 and is refused.
    if (offset >= kBlockOffsetLimit || __builtin_add_overflow(offset, code_bytes + 12, &end))
      return Err(node_region(GraphNodeRegionError::arithmetic_overflow()));
    if (end > region.node_area_len)
      return Err(node_region(GraphNodeRegionError::invalid_node(i, "validated score row is unavailable")));
    const float f0 = load_f32(region.bytes.data() + offset + code_bytes);
    const float f1 = load_f32(region.bytes.data() + offset + code_bytes + 4);
    // Written as a negation so that NaN is caught along with negative values. One such row makes
    // the whole range open, so the loop can stop.
    if (!(f0 >= 0.0f) || !(f1 >= 0.0f)) {
      unbounded = true;
      break;
    }
    // The gap from f1 to the next larger float. For f1 = 1 it is 2^-23, so with f0 = 2 the row
    // covers 2 - 2^-22 to 2 + 2^-22.
    const float step = std::nextafter(f1, std::numeric_limits<float>::infinity()) - f1;
    const double norm = static_cast<double>(f0) * static_cast<double>(f1);
    const double err = static_cast<double>(f0) * static_cast<double>(step);
    double low = norm - err;
    // The subtraction can fall below zero, for instance when f1 is 0 and f0 is positive, but a
    // norm cannot.
    if (std::isnan(low) || low < 0.0) low = 0.0;
    lower = std::fmin(lower, low);
    upper = std::fmax(upper, norm + err);
  }
  QE_TRY_VOID(poll_graph_search_interruption(interruption));
  // A region without nodes also ends here, as lower is still infinity.
  if (unbounded || !std::isfinite(lower) || !std::isfinite(upper)) return RowNormBounds{0.0, kInfinity};
  return RowNormBounds{lower, upper};
}

// Returns a reference to the shared pointer, so a caller that must keep the cache alive has to
// copy it, as a checkout does.
const std::shared_ptr<GraphSearchCache>& graph_search_cache_of(SealedSegment& segment) {
  if (const auto* cache = segment.graph_search_cache.get()) return *cache;
  return *segment.graph_search_cache.offer(std::make_shared<GraphSearchCache>());
}

// Collects flagged nodes in id order and requires exactly min(node count, 4) of them. With two
// nodes, both flagged, the result is 0, 1, 0, 0.
Result<EntrySeeds, GraphSearchError> select_graph_entry_seeds(const GraphNodeRegion& region) {
  EntrySeeds seeds{};
  uint64_t found = 0;
  for (uint32_t i = 0; i < region.node_count; ++i) {
    auto block = view_node_block(region, i);
    if (!block.ok()) return Err(node_region(block.error()));
    if ((block->flags & kNodeFlagEntrySeed) == 0) continue;
    if (found < 4) seeds[found] = i;
    // Counts past four as well, so that a region with five flagged nodes is rejected and not cut
    // short.
    ++found;
  }
  const uint64_t expected = std::min<uint64_t>(region.node_count, 4);
  if (found != expected)
    return Err(GraphSearchError::geometry(
        fill_template("graph contains {} persisted entry seeds, expected {}", found, expected)));
  // An empty region expects 0 seeds and passes the check above, so it needs its own error.
  if (found == 0) return Err(GraphSearchError::geometry("graph contains no persisted entry seed"));
  // Unused places repeat the first seed, so all four hold a valid node id.
  for (uint64_t i = found; i < 4; ++i) seeds[i] = seeds[0];
  return seeds;
}

Result<CachedGraphRegion, GraphSearchFailure> get_or_build_graph_search_cache(
    GraphSearchCache& cache, const SealedSegment& segment, const GraphSearchInterruption* interruption) {
  // Held for the whole build, so searches arriving together wait and the values are computed once.
  // Parts already stored survive a later failure: an interrupted bounds pass keeps the region and
  // seeds, and the next call redoes only the bounds.
  std::unique_lock<std::mutex> lock(cache.mutex.raw());
  if (cache.mutex.poisoned()) return Err(poisoned_cache());
  CachedGraphRegion out;
  QE_TRY(out.region, current_region(cache, segment, &out.region_loaded_now));
  if (!cache.entry_seeds) {
    QE_TRY(EntrySeeds seeds, select_graph_entry_seeds(out.region));
    cache.entry_seeds = seeds;
    out.seeds_loaded_now = true;
  }
  if (!cache.row_norm_bounds) {
    QE_TRY(RowNormBounds bounds, compute_graph_node_norm_bounds(out.region, interruption));
    cache.row_norm_bounds = bounds;
  }
  out.row_norm_bounds = *cache.row_norm_bounds;
  return out;
}

Result<uint32_t, std::string> graph_scratch_pool_capacity() {
  const int64_t forced = g_capacity_override.load(std::memory_order_acquire);
  if (forced >= 0) return static_cast<uint32_t>(forced);
  return performance_core_count();
}

// Saves the earlier override for the destructor to restore, so nested scopes must end in reverse
// order.
ScopedGraphScratchCapacity::ScopedGraphScratchCapacity(uint32_t capacity)
    : previous_(g_capacity_override.exchange(capacity, std::memory_order_acq_rel)) {}
ScopedGraphScratchCapacity::~ScopedGraphScratchCapacity() {
  g_capacity_override.store(previous_, std::memory_order_release);
}

GraphScratchCheckout::GraphScratchCheckout(std::shared_ptr<GraphSearchCache> cache, PooledGraphScratch entry,
                                           EntrySeeds seeds, bool seeds_loaded_now)
    : cache_(std::move(cache)), entry_(std::move(entry)), seeds_(seeds), seeds_loaded_now_(seeds_loaded_now) {}

GraphScratchCheckout::GraphScratchCheckout(GraphScratchCheckout&& other) noexcept
    : cache_(std::move(other.cache_)),
      entry_(std::move(other.entry_)),
      seeds_(other.seeds_),
      seeds_loaded_now_(other.seeds_loaded_now_) {
  // A moved-from optional still has a value, so it is cleared by hand. The moved-from cache_ is
  // null, which makes the source's destructor do nothing.
  other.entry_.reset();
}

GraphScratchCheckout::~GraphScratchCheckout() { return_graph_scratch(*this); }

// The pointer leads into the checkout itself and is no longer valid once the checkout is moved,
// returned or destroyed.
Result<GraphScratch*, GraphSearchError> checked_out_scratch(GraphScratchCheckout& checkout) {
  if (!checkout.entry_) return Err(GraphSearchError::geometry("checked-out scratch is absent"));
  return &checkout.entry_->scratch;
}

// Safe to call more than once: the first call clears cache_, and later ones stop at the null
// check.
void return_graph_scratch(GraphScratchCheckout& checkout) {
  if (!checkout.cache_) return;
  GraphSearchCache& cache = *checkout.cache_;
  {
    // A poisoned lock is still used: the scratch and the count go back.
    std::lock_guard<std::mutex> lock(cache.mutex.raw());
    if (checkout.entry_) {
      try {
        cache.free_scratches.push_back(std::move(*checkout.entry_));
      } catch (const std::bad_alloc&) {
        // The scratch is dropped with its reservation; a later search makes another.
      }
      checkout.entry_.reset();
    }
    // Lowered even if the scratch was dropped above, otherwise its place in the pool would be lost
    // for good.
    if (cache.checked_out > 0) --cache.checked_out;
  }
  cache.scratch_returned.notify_one();
  // Comes last because cache refers to the object this pointer may be the last to keep alive.
  checkout.cache_.reset();
}

Result<GraphScratchCheckout, GraphSearchFailure> acquire_graph_scratch(
    const std::shared_ptr<GraphSearchCache>& cache_ref, const GraphNodeRegion& region, uint64_t width,
    const std::shared_ptr<MemoryAccountant>& accountant, const GraphSearchInterruption* interruption) {
  // 1. Capacity.
  auto capacity = graph_scratch_pool_capacity();
  if (!capacity.ok()) return Err(GraphSearchError::from_scan(ScanError::cpu_count(capacity.error())));
  // With no free scratch, a capacity of zero would make the loop below wait without end.
  if (*capacity == 0) return Err(GraphSearchError::geometry("graph scratch pool capacity is zero"));

  // 2, 3. Lock, and wait while every scratch is out.
  GraphSearchCache& cache = *cache_ref;
  std::unique_lock<std::mutex> lock(cache.mutex.raw());
  if (cache.mutex.poisoned()) return Err(poisoned_cache());
  for (;;) {
    QE_TRY_VOID(poll_graph_search_interruption(interruption));
    // A free scratch may be taken, or a new one made while fewer than capacity are out.
    if (!cache.free_scratches.empty() || cache.checked_out < *capacity) break;
    // The 1 ms limit brings the loop back to the interruption poll even if no scratch is returned.
    cache.scratch_returned.wait_for(lock, std::chrono::milliseconds(1));
    if (cache.mutex.poisoned()) return Err(poisoned_cache());
  }

  // 4. Seeds.
  bool seeds_loaded_now = false;
  if (!cache.entry_seeds) {
    QE_TRY(EntrySeeds seeds, select_graph_entry_seeds(region));
    cache.entry_seeds = seeds;
    seeds_loaded_now = true;
  }

  // 5. Reuse the most recently returned scratch when it fits.
  const uint32_t n = region.node_count;
  const uint8_t r = region.geometry.max_degree;
  std::optional<PooledGraphScratch> entry;
  if (!cache.free_scratches.empty()) {
    const GraphScratch& top = cache.free_scratches.back().scratch;
    // Node count and degree must match exactly, while the buffers sized by width may be larger.
    // Only the last free scratch is tried.
    if (top.node_count == n && top.max_degree == r && top.pool.capacity() >= width &&
        top.frontier.capacity() >= width && top.rescore_row_ids.capacity() >= width &&
        top.rescore_scores.capacity() >= width) {
      entry.emplace(std::move(cache.free_scratches.back()));
      cache.free_scratches.pop_back();
    }
  }

  // 6. Otherwise a new one, charged to "cache"; it takes the place of a
  // free scratch that did not fit.
  if (!entry) {
    QE_TRY(uint64_t bytes, graph_scratch_bytes_for(n, r, width));
    QE_TRY(MemoryReservation reservation, new_memory_reservation(accountant, MemoryComponent::Cache));
    // Charged before the allocation, so a refused reservation stops the search before the buffers
    // are made.
    QE_TRY_VOID(reservation.resize(bytes));
    QE_TRY(GraphScratch scratch, new_graph_scratch(n, r, width));
    QE_TRY(uint64_t size, graph_scratch_byte_size(scratch));
    // reserve may give more capacity than asked for, and the reservation would then no longer
    // equal the bytes held.
    if (size != bytes)
      return Err(GraphSearchError::geometry(
          fill_template("scratch capacity is {} bytes, expected exact reservation {}", size, bytes)));
    // Removed only now that the new scratch is complete, so a failure above leaves the free list
    // as it was.
    if (!cache.free_scratches.empty()) cache.free_scratches.pop_back();
    entry.emplace(PooledGraphScratch{std::move(scratch), std::move(reservation)});
  }

  // 7. Count it out.
  if (cache.checked_out == std::numeric_limits<uint64_t>::max())
    return Err(GraphSearchError::geometry("graph scratch checkout count overflowed"));
  // Raised after the last step that can return an error, so a failed call takes up no place;
  // return_graph_scratch lowers it again.
  ++cache.checked_out;
  return GraphScratchCheckout(cache_ref, std::move(*entry), *cache.entry_seeds, seeds_loaded_now);
}

}  // namespace qe
