// Sealed-segment mutation: segment files never change once written, so when
// a write supersedes or deletes documents whose versions are stored in
// sealed segments, every sealed segment that still holds a live row of such
// a document is written again under a new SegmentId, with the same rows in
// the same order and those rows marked dead; a new manifest then names the
// new file in place of the old one.
//
// The order a write follows, and what each crash window leaves:
//  1. rewrite_sealed_segments_for_mutation: new files durable, no manifest
//     names them (orphan reclamation removes them after a crash);
//  2. the log append; on failure discard_prepared_segment_files;
//  3. write_manifest_after_mutation (a crash before it: the next open
//     replays the record and repeats the rewrite as pending sealed deletes);
//  4. the caller publishes the snapshot and installs its active segment;
//  5. remove_obsolete_segment_files, only while no frozen view is open.
//
// Callers hold the store's "WAL writer" lock for the whole write, so two
// mutations of one store never overlap; nothing here takes a store lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "segment/document_versions_region.h"
#include "segment/file_system.h"
#include "segment/row_subset_rewriter.h"
#include "sys/segment_id.h"
#include "store/snapshot_mapping.h"
#include "store/store_snapshot.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// One row of a sealed segment carrying a requested id, alive or dead.
struct SealedRowMatch {
  DocumentVersion version;
  uint64_t segment = 0;  // position in the snapshot's segment list
  uint32_t row = 0;
};

struct SealedMutation {
  // The manifest read during the mutation with every rewritten entry
  // replaced in place and the caller's new generation.
  Manifest manifest;
  // Every entry of `manifest` opened and mapped, in manifest order.
  SnapshotContents contents;
  std::vector<std::string> obsolete_files;  // replaced files, rewrite order
  std::vector<SegmentId> prepared_ids;      // written files, rewrite order
};

// The id of a rewritten segment: the new generation big-endian, then the
// XXH3-64 (seeded with `id_seed`) of the replaced id's 16 bytes, big-endian.
[[nodiscard]] SegmentId derive_mutation_segment_id(const SegmentId& replaced, uint64_t new_generation,
                                                   uint64_t id_seed);

// Every row (alive or dead) of every segment whose document version carries
// one of `ids`, ordered by segment position, then row.
[[nodiscard]] Result<std::vector<SealedRowMatch>, StoreError> find_sealed_rows_for_ids(
    const SnapshotSegmentList& segments, std::span<const DocId> ids);

// Writes the rewritten files of every segment that still holds a live row of
// `ids` among `matches`. Returns none when no segment needs it. On a failure
// after the first file was started, every prepared file is removed before
// the error returns (a failed removal's error replaces it).
[[nodiscard]] Result<std::optional<SealedMutation>, StoreError> rewrite_sealed_segments_for_mutation(
    StoreFileSystem& fs, std::string_view store_dir, const StoreSnapshot& snapshot,
    std::span<const SealedRowMatch> matches, std::span<const DocId> ids, uint64_t durable_seq,
    uint64_t new_generation, uint64_t id_seed, SegmentSyncModes sync,
    const std::shared_ptr<MemoryAccountant>& accountant);

// What a written mutation manifest hands back for publication.
struct WrittenMutation {
  StoreSnapshotRef snapshot;
  std::vector<std::string> obsolete_files;
};

// Writes the mutation's manifest (its epoch registry refreshed from the
// store) and builds the next snapshot from its mapped segments. On failure
// no file is removed: the log record is already durable.
[[nodiscard]] Result<WrittenMutation, StoreError> write_mutation_manifest(const Store& store, SealedMutation mutation,
                                                                          StoreFileSystem& fs,
                                                                          std::string_view store_dir,
                                                                          SyncMode file_sync, SyncMode directory_sync);
[[nodiscard]] Result<WrittenMutation, StoreError> write_manifest_after_mutation(const Store& store,
                                                                                SealedMutation mutation);

// Removes the final and temporary file of every id; missing files are
// skipped; the directory is synced (per its mode) when a file went.
[[nodiscard]] Result<void, StoreError> remove_prepared_segment_file(StoreFileSystem& fs, std::string_view store_dir,
                                                                    std::span<const SegmentId> ids,
                                                                    SyncMode directory_sync);
[[nodiscard]] Result<void, StoreError> discard_prepared_segment_files(SealedMutation mutation, StoreFileSystem& fs,
                                                                      std::string_view store_dir,
                                                                      SyncMode directory_sync);

// Best effort: removes `paths` and syncs the directory, but only while the
// open-view counter is 0 (a frozen view keeps every obsolete file).
void remove_obsolete_segment_files(const std::atomic<uint64_t>& open_views, StoreFileSystem& fs,
                                   std::string_view store_dir, std::span<const std::string> paths,
                                   SyncMode directory_sync);

// For a staged namespace batch: the manifest and prepared ids only.
struct StagedMutationManifest {
  Manifest manifest;
  std::vector<SegmentId> prepared_ids;
};
[[nodiscard]] StagedMutationManifest take_staged_manifest_from_mutation(SealedMutation mutation);

// The published snapshot a manifest's mapped contents make.
[[nodiscard]] std::shared_ptr<StoreSnapshot> store_snapshot_from_contents(const Manifest& manifest,
                                                                          SnapshotContents contents);

}  // namespace qe
