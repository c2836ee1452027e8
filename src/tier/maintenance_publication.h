// Publishing what maintenance prepared outside the store locks: a segment
// file that replaces one segment (a graph-bearing or refined rewrite) or a
// merged file that replaces a set of inputs. Publication is optimistic: it
// re-reads "manifest.qe" under the store locks and publishes only when every
// replaced segment is still listed; otherwise nothing changes and the caller
// drops its work. The manifest rename is the commit point; the next snapshot
// is then installed and the superseded files removed (kept while frozen
// views are open; the next writable open reclaims them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "segment/segment_meta.h"
#include "sys/error.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "sys/store_error.h"
#include "tier/consolidation_error.h"

namespace qe {

class Store;
struct StoreSnapshot;

// A merge publication fails with a store error, or with a consolidation
// error when only the removal of its checkpoint failed.
struct MaintenancePublicationErrorVariants {
  struct Store : WrapsError<StoreError> {
    std::string message() const { return inner(); }
  };
  struct Checkpoint : WrapsError<ConsolidationError> {
    std::string message() const { return inner(); }
  };
  using Value = std::variant<Store, Checkpoint>;
};

class MaintenancePublicationError final : public ErrorVariant<MaintenancePublicationErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static MaintenancePublicationError store(const StoreError& error) {
    return Store{{std::make_shared<const StoreError>(error)}};
  }
  static MaintenancePublicationError checkpoint(const ConsolidationError& error) {
    return Checkpoint{{std::make_shared<const ConsolidationError>(error)}};
  }
};

// Replaces `replaced` by `replacement` (its physical fields; the manifest
// entry keeps its epoch tag, time range and position). False when
// `replaced` is no longer listed: nothing was written.
[[nodiscard]] Result<bool, StoreError> publish_maintenance_result(Store& store, const SegmentId& replaced,
                                                                  const SegmentMeta& replacement);

// Replaces `inputs` by `merged` at the first input's position, with the
// given time range and epoch tag, then removes the inputs (no frozen view
// open), the staged file "segment-{staged}.qseg", its graph checkpoint and
// ".consolidate.checkpoint". The new generation, or none when an input is no
// longer listed (nothing written or removed).
[[nodiscard]] Result<std::optional<uint64_t>, MaintenancePublicationError> publish_consolidation_result(
    Store& store, std::span<const SegmentId> inputs, const SegmentMeta& merged, const TimeBounds& merged_bounds,
    std::optional<uint64_t> epoch_tag, const SegmentId& staged_id);

// The committed manifest has moved to `generation`: record it, build and
// install its snapshot (one retry), or mark the store reopen-required when
// that fails. Called with "state", "writer lock", "WAL writer" and "active
// segment" held.
[[nodiscard]] Result<void, StoreError> install_committed_generation(Store& store, uint64_t generation);

// The same with the snapshot of the committed manifest mapped before the
// commit (so that failing to map it left the store as it was).
[[nodiscard]] Result<void, StoreError> install_mapped_generation(Store& store, uint64_t generation,
                                                                 std::shared_ptr<StoreSnapshot> snapshot);

}  // namespace qe
