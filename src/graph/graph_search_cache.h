// The per-segment state that graph searches share: the validated graph
// region, the four entry seeds, certified bounds on the nodes' norms, and a
// bounded pool of reusable search scratches.
//
// One mutex, "graph search cache", guards everything and is held for each
// whole operation (region validation, the seed scan, the norm-bound loop,
// making a scratch); the search itself runs without it on a checked-out
// scratch. At most "capacity" scratches exist per segment (the
// performance-core count); a caller that finds them all out waits on the
// condition variable in slices of 1 ms so that it notices interruption.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph_node_region.h"
#include "graph/graph_scratch.h"
#include "graph/graph_search_failure.h"
#include "graph/graph_search_interruption.h"
#include "segment/segment_reader.h"
#include "sys/memory.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"

namespace qe {

inline constexpr const char* kGraphSearchCacheLock = "graph search cache";

// Bounds that contain the Euclidean norm of every node as its Bit4Factors
// encode it.
struct RowNormBounds {
  double lower = 0.0;
  double upper = 0.0;
  bool operator==(const RowNormBounds&) const = default;
};

// The ids of the nodes flagged as persisted entry seeds, ascending; fewer
// than four are padded with copies of the first.
using EntrySeeds = std::array<uint32_t, 4>;

struct PooledGraphScratch {
  GraphScratch scratch;
  MemoryReservation reservation;
};

class GraphSearchCache {
 public:
  PoisonableMutex mutex;  // "graph search cache"
  std::condition_variable scratch_returned;

  // Guarded by the mutex. Only the geometry and length of the region stay
  // cached; its bytes are located again on each use.
  std::optional<GraphNodeRegion> region;
  std::optional<EntrySeeds> entry_seeds;
  std::optional<RowNormBounds> row_norm_bounds;
  std::vector<PooledGraphScratch> free_scratches;  // a stack: last returned, first reused
  uint64_t checked_out = 0;
};

// The segment's cache, made empty by the first caller.
[[nodiscard]] const std::shared_ptr<GraphSearchCache>& graph_search_cache_of(SealedSegment& segment);

struct CachedGraphRegion {
  RowNormBounds row_norm_bounds;
  GraphNodeRegion region;  // borrows the segment's mapping
  bool region_loaded_now = false;
  bool seeds_loaded_now = false;
};

// Region, seeds and norm bounds, each computed on first use and kept; a
// failing step stores nothing for itself and keeps the earlier steps.
[[nodiscard]] Result<CachedGraphRegion, GraphSearchFailure> get_or_build_graph_search_cache(
    GraphSearchCache& cache, const SealedSegment& segment, const GraphSearchInterruption* interruption);

// A scratch checked out of a cache; returned to it when the checkout goes.
class GraphScratchCheckout {
 public:
  GraphScratchCheckout(std::shared_ptr<GraphSearchCache> cache, PooledGraphScratch entry, EntrySeeds seeds,
                       bool seeds_loaded_now);
  GraphScratchCheckout(GraphScratchCheckout&& other) noexcept;
  GraphScratchCheckout& operator=(GraphScratchCheckout&&) = delete;
  GraphScratchCheckout(const GraphScratchCheckout&) = delete;
  GraphScratchCheckout& operator=(const GraphScratchCheckout&) = delete;
  ~GraphScratchCheckout();

  const EntrySeeds& entry_seeds() const { return seeds_; }
  bool seeds_loaded_now() const { return seeds_loaded_now_; }
  // The reservation that pays for the scratch (absent once returned).
  const MemoryReservation* reservation() const { return entry_ ? &entry_->reservation : nullptr; }

  friend Result<GraphScratch*, GraphSearchError> checked_out_scratch(GraphScratchCheckout& checkout);
  friend void return_graph_scratch(GraphScratchCheckout& checkout);

 private:
  std::shared_ptr<GraphSearchCache> cache_;
  std::optional<PooledGraphScratch> entry_;
  EntrySeeds seeds_{};
  bool seeds_loaded_now_ = false;
};

// Checks out a scratch for a search of beam width `width`, waiting while the
// pool's capacity is all checked out. A new scratch is charged to the
// store's accountant (never null) under "cache".
[[nodiscard]] Result<GraphScratchCheckout, GraphSearchFailure> acquire_graph_scratch(
    const std::shared_ptr<GraphSearchCache>& cache, const GraphNodeRegion& region, uint64_t width,
    const std::shared_ptr<MemoryAccountant>& accountant, const GraphSearchInterruption* interruption);

// The checkout's scratch, or "checked-out scratch is absent" once returned.
[[nodiscard]] Result<GraphScratch*, GraphSearchError> checked_out_scratch(GraphScratchCheckout& checkout);

// Puts the scratch back on the free stack and wakes one waiter; runs when a
// checkout goes and never fails. A second call does nothing.
void return_graph_scratch(GraphScratchCheckout& checkout);

[[nodiscard]] Result<EntrySeeds, GraphSearchError> select_graph_entry_seeds(const GraphNodeRegion& region);

// The norm interval of every node from f0 * f1, widened by one f32 step of
// f1; [0, +inf] when a factor is negative or not a number, or nothing finite
// comes out. Polls every 256 nodes and once at the end.
[[nodiscard]] Result<RowNormBounds, GraphSearchError> compute_graph_node_norm_bounds(
    const GraphNodeRegion& region, const GraphSearchInterruption* interruption);

// The scratch pool's capacity: the performance-core count, unless a test
// override is in force.
[[nodiscard]] Result<uint32_t, std::string> graph_scratch_pool_capacity();

// Replaces the capacity for the life of the guard (tests of the waits and
// of small pools).
class ScopedGraphScratchCapacity {
 public:
  explicit ScopedGraphScratchCapacity(uint32_t capacity);
  ~ScopedGraphScratchCapacity();
  ScopedGraphScratchCapacity(const ScopedGraphScratchCapacity&) = delete;
  ScopedGraphScratchCapacity& operator=(const ScopedGraphScratchCapacity&) = delete;

 private:
  int64_t previous_;
};

}  // namespace qe
