// Admitting a physical purge: the requested ids are split into targets (ids
// with some stored row, alive or not, in the active segment or a sealed
// segment) and unmatched ids, the free space is checked against every
// sealed segment that will be rewritten, and with targets the decision is
// made durable in "purge.qe" (its digest is the purge token). The physical
// purge itself runs later (physical_purge.h).
//
// The store's purge mutex serializes purges, delete-by-filter, retention
// and partition drops of one store; maintenance cycles, which hold the
// maintenance lock, do not hold them up.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "store/active_segment.h"
#include "store/purge_error.h"
#include "store/sealed_mutation.h"
#include "store/store_snapshot.h"
#include "sys/result.h"

namespace qe {

class Store;

struct PurgeAdmission {
  std::vector<DocId> unmatched;  // ascending, distinct
  uint64_t token = 0;
  uint64_t generation = 0;  // the active-segment generation at admission
  bool nothing_to_purge = false;
};

struct PurgeTargets {
  std::vector<DocId> targets;    // ascending
  std::vector<DocId> unmatched;  // ascending
};

// `ids` sorted ascending by 128-bit value without repeats; an id is a target
// when the active segment holds it in any row or some sealed row carries it.
[[nodiscard]] PurgeTargets split_purge_targets(std::span<const DocId> ids, const ActiveSegment& active,
                                               std::span<const SealedRowMatch> sealed_rows);

// Every snapshot segment holding a target row must leave more than
// floor(size · 6 / 5) bytes free (each compared alone with `available`); the
// first that does not gives the space error.
[[nodiscard]] Result<void, PurgeError> check_purge_space(const StoreSnapshot& snapshot,
                                                         std::span<const SealedRowMatch> sealed_rows,
                                                         uint64_t available);

// The free bytes of the store's file system (an I/O error naming the path).
[[nodiscard]] Result<uint64_t, PurgeError> available_store_filesystem_bytes(const Store& store);

// The caller holds the purge mutex, "state" and "writer lock".
[[nodiscard]] Result<PurgeAdmission, PurgeError> admit_physical_purge(Store& store, std::span<const DocId> ids,
                                                                      uint64_t available, StoreFileSystem& fs);
// Takes the purge mutex ("physical purge"), "state" and "writer lock", then
// admits.
[[nodiscard]] Result<PurgeAdmission, PurgeError> admit_purge_under_locks(Store& store, std::span<const DocId> ids,
                                                                         uint64_t available, StoreFileSystem& fs);
// Reads the free space, then admits under the locks.
[[nodiscard]] Result<PurgeAdmission, PurgeError> admit_purge_request(Store& store, std::span<const DocId> ids);

// Ascending by 128-bit value, repeats dropped.
[[nodiscard]] std::vector<DocId> sorted_unique_doc_ids(std::span<const DocId> ids);

}  // namespace qe
