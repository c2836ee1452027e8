// Read views: a pin on the store's active segment and published snapshot,
// taken together so a reader sees one consistent state for the length of a
// call, whatever writes, seals and maintenance publish meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "store/active_segment.h"
#include "store/open_options.h"
#include "store/store_snapshot.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;
class PooledLexicalWorker;
enum class StoreState : uint8_t;

// A pinned view. Release it with release_read_view_pin exactly once (the
// destructor releases a view that was not released).
struct ReadView {
  ActiveSegmentRef active;
  StoreSnapshotRef snapshot;
  std::shared_ptr<SnapshotReaderGate> readers_gate;
  // The store's pinned read-view count, shared so a view may outlive the
  // store record.
  std::shared_ptr<std::atomic<uint64_t>> pin_count;
  uint64_t generation = 0;
  // Query views carry the store's query pool here once it exists.
  std::shared_ptr<void> query_pool;
  // Hybrid query views carry the store's pooled lexical worker.
  std::shared_ptr<PooledLexicalWorker> lexical_worker;

  ReadView() = default;
  ReadView(ReadView&&) noexcept = default;
  ReadView& operator=(ReadView&&) noexcept;
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;
  ~ReadView();
};

// Pins under "state", "active segment" and the read side of "published
// snapshot", in that order. Closing / Closed for a store that is shutting
// down or shut, Synchronization naming a poisoned lock.
[[nodiscard]] Result<ReadView, StoreError> pin_read_view(Store& store);

// The published snapshot, its gate and the active generation, without an
// active segment and without touching the pinned read-view count.
struct ClonedSnapshot {
  StoreSnapshotRef snapshot;
  std::shared_ptr<SnapshotReaderGate> readers_gate;
  uint64_t generation = 0;
};
[[nodiscard]] Result<ClonedSnapshot, StoreError> clone_published_snapshot(Store& store);

[[nodiscard]] Result<StoreState, StoreError> read_store_state(const Store& store);

// Decrements the pin count, drops the snapshot reference, notifies the gate
// (whatever the state of its mutex), then drops the gate and the active
// segment. A released view is empty; releasing it again does nothing.
void release_read_view_pin(ReadView& view);

// Waits until `snapshot` (already removed from the store) is held by the
// caller alone. Readers get `wait` to finish; after it the snapshot's
// close-cancel flag asks them to stop and the wait goes on without limit.
[[nodiscard]] Result<void, StoreError> drain_snapshot_readers(const StoreSnapshotRef& snapshot, CloseTimeout wait);

// A write path's own reference to the published snapshot (a write reads
// the snapshot it builds on without pinning a view). The drain of a close
// counts every reference, so dropping this one wakes the snapshot's gate,
// as releasing a view does; otherwise a close that took the snapshot while
// a write ran would sleep through its whole timeout.
class SnapshotReferenceRelease {
 public:
  explicit SnapshotReferenceRelease(StoreSnapshotRef& snapshot) : snapshot_(snapshot) {}
  SnapshotReferenceRelease(const SnapshotReferenceRelease&) = delete;
  SnapshotReferenceRelease& operator=(const SnapshotReferenceRelease&) = delete;
  ~SnapshotReferenceRelease();

 private:
  StoreSnapshotRef& snapshot_;
};

// Sets the close-cancel flag and wakes every waiter on the gate; no waiting.
void cancel_snapshot_readers(const StoreSnapshot& snapshot);

}  // namespace qe
