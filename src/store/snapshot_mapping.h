// Turning a manifest into the contents of a store snapshot: every segment
// file the manifest lists for the published embedding epoch is opened,
// mapped, checked against its manifest entry and collected in manifest
// order; the list's memory goes to the accountant's "snapshot" component and
// the mapped file lengths to its mapped-bytes counter.
//
// Every snapshot maps its segments anew (segment files never change); a file
// stays mapped as long as some snapshot, or a frozen copy of one, holds the
// list that maps it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/epoch_identity.h"
#include "manifest/manifest.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "segment/segment_reader.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The state of the manifest's published embedding epoch, judged from the
// first registry entry whose identity equals the alias.
struct EpochStatusNoAlias {
  friend bool operator==(const EpochStatusNoAlias&, const EpochStatusNoAlias&) = default;
};
struct EpochStatusAliasNotRegistered {
  uint64_t embedding = 0;  // the alias's embedding fingerprint
  friend bool operator==(const EpochStatusAliasNotRegistered&, const EpochStatusAliasNotRegistered&) = default;
};
struct EpochStatusDescriptorsDiffer {
  uint32_t first_dimensions = 0;
  uint16_t first_normalization = 0;
  uint32_t second_dimensions = 0;
  uint16_t second_normalization = 0;
  friend bool operator==(const EpochStatusDescriptorsDiffer&, const EpochStatusDescriptorsDiffer&) = default;
};
struct EpochStatusDescriptorsAgree {
  friend bool operator==(const EpochStatusDescriptorsAgree&, const EpochStatusDescriptorsAgree&) = default;
};
// Alternatives in value order: 0 NoAlias, 1 AliasNotRegistered,
// 2 DescriptorsDiffer, 3 DescriptorsAgree.
using PublishedEpochStatus = std::variant<EpochStatusNoAlias, EpochStatusAliasNotRegistered,
                                          EpochStatusDescriptorsDiffer, EpochStatusDescriptorsAgree>;

[[nodiscard]] PublishedEpochStatus published_epoch_status(const std::optional<EpochIdentity>& alias,
                                                          const std::vector<EpochRegistryEntry>& registry);

// What one manifest entry costs the segment list before it is mapped, and
// what a mapped segment adds per directory entry.
inline constexpr uint64_t kSnapshotSegmentRecordBytes = sizeof(SealedSegment);
inline constexpr uint64_t kSnapshotRegionEntryBytes = sizeof(RegionEntry);

// The mapped segments of one snapshot, in manifest order. The capacity is
// fixed when the list is made (one slot per manifest entry, filtered or not);
// the reservation pays for it, for each mapped segment's directory and for
// its rescore bit set. Shared by a snapshot and its frozen copies; letting
// the last holder go unmaps the files and gives the bytes back.
struct SnapshotSegmentList {
  std::vector<std::shared_ptr<SealedSegment>> segments;
  std::optional<MemoryReservation> reservation;  // "snapshot"
};

// The contents of a store snapshot that the store engine wraps and shares.
struct SnapshotContents {
  std::optional<EpochIdentity> published_alias;
  Schema schema;  // a copy of the manifest's schema columns
  PublishedEpochStatus epoch_status;
  std::shared_ptr<const SnapshotSegmentList> segments;
  // Owned by this snapshot alone (a frozen copy gets its own).
  std::shared_ptr<SnapshotReaderGate> reader_gate;
  uint64_t generation = 0;
  uint64_t absorbed_seq = 0;
  uint64_t segment_count = 0;  // entries that passed the epoch filter
  // The charge for the total length of the mapped files; shared with copies.
  std::shared_ptr<const MappedBytesCharge> mapped_bytes;
  // Always false here; the store engine sets it to cancel admitted readers.
  bool close_cancel = false;
};

// Opens and maps every segment the manifest lists for its published epoch
// (all of them without an alias), in manifest order. Any failure drops what
// was built so far (mappings closed, every charge given back) and returns
// the error: Segment for a file that is missing, unreadable, truncated,
// disagrees with its entry or has a damaged StoredText region;
// BudgetExceeded / Synchronization from the accountant; Statistics
// "mapped bytes" when the mapped total overflows.
[[nodiscard]] Result<SnapshotContents, StoreError> map_segment_into_snapshot(
    StoreFileSystem& fs, std::string_view store_path, const Manifest& manifest,
    const std::shared_ptr<MemoryAccountant>& accountant);

// A copy for a frozen snapshot handle: a new reader gate charged to
// `accountant`, the same segment list and mapped-bytes charge (not charged
// again), a fresh schema copy, the flag clear.
[[nodiscard]] Result<SnapshotContents, StoreError> clone_published_snapshot_for_handle(
    const SnapshotContents& snapshot, const std::shared_ptr<MemoryAccountant>& accountant);

// Grows the segment list's reservation by n bytes; without a reservation
// n > 0 is AllocationFailed {"unaccounted vector", n}.
[[nodiscard]] Result<void, StoreError> grow_snapshot_reservation(std::optional<MemoryReservation>& reservation,
                                                                 uint64_t bytes);

}  // namespace qe
