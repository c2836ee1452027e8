// StoreSnapshot: the immutable, shared picture of one committed manifest
// generation, and the steps of an open around the first one: the early epoch
// check against "manifest.qe", loading the committed snapshot, and
// reconciling the requested schema with the stored one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/epoch_identity.h"
#include "manifest/manifest.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/snapshot_mapping.h"
#include "store/open_options.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Summary of the registry entry the epoch alias names.
//  kind 0: no alias;
//  kind 1: an alias that no entry has (B = alias embedding, C = D = alias tokenizer);
//  kind 2: the entry's descriptors disagree (A = first dims; B = second dims
//          | first code << 32 | second code << 48; C, D = alias);
//  kind 3: they agree (A = 1 for normalized vectors; C, D = alias).
struct VectorSpaceSummary {
  uint32_t kind = 0;
  uint32_t word_a = 0;
  uint64_t word_b = 0;
  uint64_t word_c = 0;
  uint64_t word_d = 0;
  friend bool operator==(const VectorSpaceSummary&, const VectorSpaceSummary&) = default;
};

[[nodiscard]] VectorSpaceSummary summarize_vector_space(const std::optional<EpochIdentity>& alias,
                                                        const std::vector<EpochRegistryEntry>& epochs);

struct StoreSnapshot {
  std::optional<EpochIdentity> epoch_alias;
  Schema schema;
  VectorSpaceSummary vector_space;
  std::vector<EpochRegistryEntry> epochs;  // the manifest's registry
  std::shared_ptr<const SnapshotSegmentList> segments;  // mapped, in manifest order
  std::shared_ptr<SnapshotReaderGate> readers_gate;
  uint64_t generation = 0;
  uint64_t absorbed_seq = 0;
  uint64_t segment_count = 0;
  std::shared_ptr<const MappedBytesCharge> mapped_charge;  // null without mappings
  // Set by close and by the store's drop; admitted reads stop on it. The
  // one field that changes in a shared snapshot.
  mutable std::atomic<bool> close_cancel{false};
};

using StoreSnapshotRef = std::shared_ptr<const StoreSnapshot>;

// The snapshot of a store with no manifest yet: no alias, "ts" only, kind 0,
// no segments, generation 0, absorbed 0, a fresh readers gate.
[[nodiscard]] Result<std::shared_ptr<StoreSnapshot>, StoreError> new_empty_store_snapshot(
    std::shared_ptr<MemoryAccountant> accountant);

// The early epoch check of an open: reads "manifest.qe" without a lock and
// compares its alias with the options (a missing manifest passes).
[[nodiscard]] Result<void, StoreError> read_manifest_at_open(StoreFileSystem& fs,
                                                             std::string_view store_directory,
                                                             const OpenOptions& options);

// The epoch rule itself: the stored alias against the options.
[[nodiscard]] Result<void, StoreError> check_stored_epoch_against_options(
    const std::optional<EpochIdentity>& stored_alias, const OpenOptions& options);

// Builds the snapshot of the committed manifest: every segment it lists is
// opened, checked against its manifest entry and mapped. `staged_rule` (the
// first load of an open) also refuses a store that accepted a namespace
// transaction whose manifest is gone.
[[nodiscard]] Result<std::shared_ptr<StoreSnapshot>, StoreError> load_committed_snapshot(
    std::string_view store_directory, const std::shared_ptr<MemoryAccountant>& accountant,
    StoreFileSystem& fs, bool staged_rule);

// Builds the snapshot that `manifest` will name once it is written, mapping
// every segment it lists, so that a publication can fail on it before its
// commit instead of after.
[[nodiscard]] Result<std::shared_ptr<StoreSnapshot>, StoreError> build_manifest_snapshot(
    std::string_view store_directory, const std::shared_ptr<MemoryAccountant>& accountant, StoreFileSystem& fs,
    Manifest manifest);

struct ReconciledSchema {
  Schema schema;
  bool changed = false;
};

// New store: the requested schema or the default. Existing store: the stored
// schema, or the stored columns followed by the requested added (nullable)
// ones for a writable open. Conflicts, and additions on a read-only open,
// are SchemaMismatch.
[[nodiscard]] Result<ReconciledSchema, StoreError> reconcile_store_schema(
    bool existing, const StoreSnapshot& snapshot, const std::optional<Schema>& requested, bool read_only);

}  // namespace qe
