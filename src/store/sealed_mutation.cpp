/*
 * Marks documents dead in segments that are already sealed by writing replacement segment files
 * and a manifest that names them. The row search yields matches, the rewrite turns them into a
 * SealedMutation (edited manifest, new file ids, mapped contents), and the manifest write commits
 * it and hands back a snapshot with the names of the replaced files. Until that write the old
 * manifest and old files stay untouched, so a mutation can still be discarded by deleting what was
 * prepared. Replaced files may go only after the commit. Matches carry positions in a segment
 * list, so search and rewrite must be given the same list.
 */
#include "store/sealed_mutation.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "manifest/manifest_file.h"
#include "segment/query_caches.h"
#include "segment/segment_error.h"
#include "segment/segment_writer.h"
#include "store/store.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// Fills from the last byte backwards, so the most significant byte comes first: 0x0102 ends as
// p[6] = 1, p[7] = 2.
void store_u64_be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Bytewise order of the ids; the sort and the binary search below must both use it.
bool id_less(const DocId& a, const DocId& b) { return std::memcmp(a.data(), b.data(), kDocIdSize) < 0; }

// Sorting puts equal ids side by side, which std::unique needs to drop the repeats.
std::vector<DocId> distinct_ids(std::span<const DocId> ids) {
  std::vector<DocId> set(ids.begin(), ids.end());
  std::sort(set.begin(), set.end(), id_less);
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// `sorted` must be in id_less order, as distinct_ids returns it; otherwise the search can miss an
// id that is present.
bool contains_id(const std::vector<DocId>& sorted, const DocId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id, id_less);
}

Result<void, StoreError> sync_directory(StoreFileSystem& fs, std::string_view dir, SyncMode mode) {
  auto synced = sync_directory_with_mode(fs, dir, mode);
  if (!synced.ok()) return Err(StoreError::io(std::string(dir), synced.error()));
  return Ok{};
}

// Removes every prepared file and returns `error`, or the removal's error.
StoreError with_prepared_removed(StoreFileSystem& fs, std::string_view dir, std::span<const SegmentId> prepared,
                                 SyncMode directory_sync, StoreError error) {
  auto removed = remove_prepared_segment_file(fs, dir, prepared, directory_sync);
  if (!removed.ok()) return std::move(removed).error();
  return error;
}

}  // namespace

// The generation fills the first eight bytes and a seeded hash of the replaced id the last eight.
// The same inputs give the same id again, while segments replaced in one generation are told apart
// by the hash.
SegmentId derive_mutation_segment_id(const SegmentId& replaced, uint64_t new_generation, uint64_t id_seed) {
  SegmentId id;
  store_u64_be(id.bytes.data(), new_generation);
  store_u64_be(id.bytes.data() + 8, XXH3_64bits_withSeed(replaced.bytes.data(), replaced.bytes.size(), id_seed));
  return id;
}

// Matches come out by segment position, then by ascending row. No alive check is made here; the
// rewrite drops rows that are already dead.
Result<std::vector<SealedRowMatch>, StoreError> find_sealed_rows_for_ids(const SnapshotSegmentList& segments,
                                                                         std::span<const DocId> ids) {
  const std::vector<DocId> set = distinct_ids(ids);
  std::vector<SealedRowMatch> matches;
  if (set.empty()) return matches;
  for (uint64_t position = 0; position < segments.segments.size(); ++position) {
    SealedSegment& segment = *segments.segments[position];
    std::vector<uint32_t> rows;
    for (const DocId& id : set) {
      QE_TRY(std::vector<uint32_t> found, lookup_rows_by_document_ids(segment, id));
      rows.insert(rows.end(), found.begin(), found.end());
    }
    if (rows.empty()) continue;
    // Rows were gathered id by id, so they can arrive as 7, 3; sorting restores row order within
    // the segment.
    std::sort(rows.begin(), rows.end());
    auto region = read_document_versions_region(segment.image());
    if (!region.ok()) return Err(StoreError::segment(region.error()));
    for (uint32_t row : rows) {
      auto version = document_version_at(*region, row);
      if (!version.ok()) return Err(StoreError::segment(version.error()));
      // A row without a stored version has no id or revision to report and is passed over.
      if (!version.value()) continue;
      matches.push_back(SealedRowMatch{*version.value(), position, row});
    }
  }
  return matches;
}

// An empty optional means nothing had to change: no matches, no ids, or only rows that were dead
// before. No segment file is left in that case. An error after the first rewrite removes the files
// prepared so far.
Result<std::optional<SealedMutation>, StoreError> rewrite_sealed_segments_for_mutation(
    StoreFileSystem& fs, std::string_view store_dir, const StoreSnapshot& snapshot,
    std::span<const SealedRowMatch> matches, std::span<const DocId> ids, uint64_t durable_seq,
    uint64_t new_generation, uint64_t id_seed, SegmentSyncModes sync,
    const std::shared_ptr<MemoryAccountant>& accountant) {
  if (matches.empty() || ids.empty()) return std::optional<SealedMutation>();
  const std::vector<DocId> set = distinct_ids(ids);
  // A null list counts as no segments. The conditional yields a temporary vector, which the
  // reference keeps alive to the end of the function.
  const auto& segments = snapshot.segments ? snapshot.segments->segments
                                           : std::vector<std::shared_ptr<SealedSegment>>{};
  std::vector<std::vector<uint32_t>> rows_of(segments.size());
  std::set<std::pair<uint64_t, uint32_t>> taken;
  for (const SealedRowMatch& match : matches) {
    // `matches` may cover more documents than `ids`; only the requested ones are taken.
    if (!contains_id(set, match.version.doc_id)) continue;
    // Checked before any file is written, so a position outside the snapshot's list needs no
    // cleanup.
    if (match.segment >= segments.size()) return Err(StoreError::active_row_overflow());
    // The same segment and row given twice counts once: (0, 5) and (0, 5) leave rows_of[0] = {5}.
    if (!taken.emplace(match.segment, match.row).second) continue;
    rows_of[match.segment].push_back(match.row);
  }

  const std::string manifest_path = join_store_path(store_dir, kManifestFileName);
  // The edits start from the manifest on disk, so entries of segments this mutation does not touch
  // are carried over as they are.
  auto read = read_manifest_file(fs, manifest_path, durable_seq);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  SealedMutation mutation;
  mutation.manifest = std::move(read).value();

  for (uint64_t position = 0; position < segments.size(); ++position) {
    if (rows_of[position].empty()) continue;
    const SealedSegment& segment = *segments[position];
    auto alive = read_alive_region(segment);
    if (!alive.ok())
      return Err(with_prepared_removed(fs, store_dir, mutation.prepared_ids, sync.directory,
                                       StoreError::segment(alive.error())));
    std::vector<uint64_t> dead;
    // Rows already dead need no second delete; a segment left with none to kill keeps its file and
    // its entry.
    for (uint32_t row : rows_of[position])
      if (alive.value().alive.contains(row)) dead.push_back(row);
    if (dead.empty()) continue;
    std::sort(dead.begin(), dead.end());

    // Looked up by id, since a position in the snapshot need not be the position in the manifest.
    auto entry = std::find_if(mutation.manifest.segments.begin(), mutation.manifest.segments.end(),
                              [&](const SegmentMeta& m) { return m.id == segment.meta.id; });
    if (entry == mutation.manifest.segments.end())
      return Err(with_prepared_removed(
          fs, store_dir, mutation.prepared_ids, sync.directory,
          StoreError::segment(SegmentError::geometry("manifest lost sealed mutation segment " + segment.meta.id.hex()))));

    const SegmentId new_id = derive_mutation_segment_id(segment.meta.id, new_generation, id_seed);
    // Recorded before the rewrite, so that a rewrite failing halfway has its partial files removed
    // too.
    mutation.prepared_ids.push_back(new_id);
    // `kept` names every row, the dying ones included, which are passed apart in `dead`. With four
    // rows and row 2 deleted: kept = {0, 1, 2, 3}, dead = {2}.
    std::vector<uint64_t> kept(segment.meta.row_count);
    for (uint64_t r = 0; r < kept.size(); ++r) kept[r] = r;
    auto rewritten = rewrite_segment_row_subset(fs, store_dir, segment, kept, dead, new_id, sync);
    if (!rewritten.ok())
      return Err(with_prepared_removed(fs, store_dir, mutation.prepared_ids, sync.directory,
                                       std::move(rewritten).error()));
    *entry = manifest_entry_after_rewrite(*entry, rewritten.value());
    // Only noted here: the manifest in force still names the old file.
    mutation.obsolete_files.push_back(join_store_path(store_dir, format_segment_file_name(segment.meta.id)));
  }
  if (mutation.prepared_ids.empty()) return std::optional<SealedMutation>();

  mutation.manifest.generation = new_generation;
  // Mapped before the manifest is written, while a failure can still be undone by deleting the
  // prepared files.
  auto mapped = map_segment_into_snapshot(fs, store_dir, mutation.manifest, accountant);
  if (!mapped.ok())
    return Err(with_prepared_removed(fs, store_dir, mutation.prepared_ids, sync.directory, std::move(mapped).error()));
  mutation.contents = std::move(mapped).value();
  return std::optional<SealedMutation>(std::move(mutation));
}

// Alias, epochs and vector space come from the manifest, the rest from the contents, so both must
// belong to the same mutation.
std::shared_ptr<StoreSnapshot> store_snapshot_from_contents(const Manifest& manifest, SnapshotContents contents) {
  auto snapshot = std::make_shared<StoreSnapshot>();
  snapshot->epoch_alias = manifest.published_alias;
  snapshot->vector_space = summarize_vector_space(manifest.published_alias, manifest.epochs);
  snapshot->schema = std::move(contents.schema);
  snapshot->epochs = manifest.epochs;
  snapshot->segment_count = contents.segment_count;
  snapshot->segments = std::move(contents.segments);
  snapshot->mapped_charge = std::move(contents.mapped_bytes);
  snapshot->readers_gate = std::move(contents.reader_gate);
  snapshot->generation = contents.generation;
  snapshot->absorbed_seq = contents.absorbed_seq;
  return snapshot;
}

// A failed write returns without removing the prepared files: as in a seal, the new manifest may
// already be in place and name them.
Result<WrittenMutation, StoreError> write_mutation_manifest(const Store& store, SealedMutation mutation,
                                                            StoreFileSystem& fs, std::string_view store_dir,
                                                            SyncMode file_sync, SyncMode directory_sync) {
  mutation.manifest.epochs = collect_manifest_epoch_entries(store, mutation.manifest.epochs);
  auto written = write_manifest_file(fs, store_dir, mutation.manifest, file_sync, directory_sync);
  if (!written.ok()) return Err(StoreError::manifest(written.error()));
  WrittenMutation result;
  result.snapshot = store_snapshot_from_contents(mutation.manifest, std::move(mutation.contents));
  result.obsolete_files = std::move(mutation.obsolete_files);
  return result;
}

Result<WrittenMutation, StoreError> write_manifest_after_mutation(const Store& store, SealedMutation mutation) {
  return write_mutation_manifest(store, std::move(mutation), *store.file_system, store.path, store.file_sync,
                                 store.directory_sync);
}

// Missing files are skipped, so ids whose rewrite never produced a file are fine, and a call can
// be repeated. The first other error ends the walk.
Result<void, StoreError> remove_prepared_segment_file(StoreFileSystem& fs, std::string_view store_dir,
                                                      std::span<const SegmentId> ids, SyncMode directory_sync) {
  bool removed_any = false;
  for (const SegmentId& id : ids) {
    for (const std::string& path : {join_store_path(store_dir, format_segment_file_name(id)),
                                    join_store_path(store_dir, segment_temporary_file_name(id))}) {
      auto length = fs.file_len(path);
      if (!length.ok()) {
        if (length.error().kind() == IoErrorKind::NotFound) continue;
        return Err(StoreError::io(path, length.error()));
      }
      auto removed = fs.remove_file(path);
      if (!removed.ok()) return Err(StoreError::io(path, removed.error()));
      removed_any = true;
    }
  }
  if (removed_any) QE_TRY_VOID(sync_directory(fs, store_dir, directory_sync));
  return Ok{};
}

// For a mutation whose manifest is not committed; afterwards these files are the store's live
// segments.
Result<void, StoreError> discard_prepared_segment_files(SealedMutation mutation, StoreFileSystem& fs,
                                                        std::string_view store_dir, SyncMode directory_sync) {
  // Taken out first, because the reset on the next line would drop the ids as well.
  const std::vector<SegmentId> ids = std::move(mutation.prepared_ids);
  mutation = SealedMutation{};  // unmaps the new files before they go
  return remove_prepared_segment_file(fs, store_dir, ids, directory_sync);
}

// Call it after the commit. An open view keeps all the files in place, and failed removals are
// ignored because the committed manifest no longer names them.
void remove_obsolete_segment_files(const std::atomic<uint64_t>& open_views, StoreFileSystem& fs,
                                   std::string_view store_dir, std::span<const std::string> paths,
                                   SyncMode directory_sync) {
  if (paths.empty() || open_views.load(std::memory_order_acquire) != 0) return;
  for (const std::string& path : paths) (void)fs.remove_file(path);
  (void)sync_directory_with_mode(fs, store_dir, directory_sync);
}

// Keeps only the manifest and the prepared ids; the mapped contents and the obsolete file names
// are dropped with the parameter.
StagedMutationManifest take_staged_manifest_from_mutation(SealedMutation mutation) {
  return StagedMutationManifest{std::move(mutation.manifest), std::move(mutation.prepared_ids)};
}

}  // namespace qe
