/*
 * Rebuilds the postings of every segment listed in the manifest from its stored text, under new
 * segment ids, and commits a manifest that names the new files. The active segment is sealed
 * first, then the store's locks are taken in a fixed order and held for the rest. Old files are
 * not modified: until the commit, a failure removes the rewrites and the previous manifest stays
 * in force. The new generation number links the steps, as it goes into the new ids, the manifest
 * and the installed state.
 */
#include "tier/text_reindex.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "fts/lexical_region_support.h"
#include "manifest/manifest_file.h"
#include "segment/segment_writer.h"
#include "store/active_lexical_map.h"
#include "store/manifest_commit.h"
#include "store/reopen_required.h"
#include "store/seal.h"
#include "store/writer_lock_sequence.h"
#include "sys/checksum.h"
#include "tier/maintenance_publication.h"

namespace qe {
namespace {

constexpr uint64_t kReindexSeedTag = 0x0052'4549'4E44'4558ull;  // "REINDEX"

// Most significant byte first, so comparing the bytes orders them like the numbers: 258 is written
// as six zero bytes, then 1 and 2.
void put_big_endian(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The mapped segment of the snapshot with `id`, or the file opened anew (a
// segment of another epoch, which the snapshot does not map).
Result<std::shared_ptr<SealedSegment>, StoreError> segment_for_entry(Store& store, const StoreSnapshot& snapshot,
                                                                     const SegmentMeta& entry) {
  if (snapshot.segments)
    for (const std::shared_ptr<SealedSegment>& segment : snapshot.segments->segments)
      if (segment && segment->meta.id == entry.id) return segment;
  auto opened = open_segment_file(*store.file_system, join_store_path(store.path, format_segment_file_name(entry.id)),
                                  entry.id);
  if (!opened.ok()) return Err(StoreError::segment(opened.error()));
  return std::move(opened).value();
}

// Results are dropped on purpose: this runs while another error is being returned, and that error
// is the one the caller should see.
void remove_rewrites(Store& store, const std::vector<SegmentId>& written) {
  for (const SegmentId& id : written) (void)remove_failed_seal_files(*store.file_system, store.path, id, SyncMode::None);
}

// Steps after the seal, under the locks reindex_store_text holds.
Result<uint64_t, StoreError> reindex_under_store_locks(Store& store) {
  StoreSnapshotRef snapshot;
  {
    // The lock covers only the copy of the reference; holding that reference keeps the snapshot
    // alive during the rewrites.
    std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    snapshot = store.published;
  }
  // Without a published segment nothing is rewritten or committed, and the unchanged generation is
  // returned.
  if (!snapshot || !snapshot->segments || snapshot->segments->segments.empty()) return store.active_generation;

  const uint64_t durable_end = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  auto read = read_manifest_file(*store.file_system, join_store_path(store.path, kManifestFileName), durable_end);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  Manifest manifest = std::move(read).value();

  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  // Checked before any file is written: postings made with one tokenizer must not be filed under
  // an epoch that records another.
  for (const EpochRegistryEntry& entry : manifest.epochs)
    if (entry.identity.tokenizer != tokenizer.fingerprint())
      return Err(StoreError::epoch_mismatch(EpochIdentityMismatch(
          entry.identity, EpochIdentity{entry.identity.embedding, tokenizer.fingerprint()})));

  // Taking the larger of the two keeps the new number above both: manifest 7 and active 9 give 10.
  // The maximum value is refused because adding 1 would wrap to 0.
  const uint64_t current = std::max(manifest.generation, store.active_generation);
  if (current == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  const uint64_t generation = current + 1;

  // Every listed segment, not only the published epoch's: the new manifest
  // replaces the whole list.
  const LexicalRegionBuilder builder = make_lexical_region_builder(std::make_shared<const Tokenizer>(tokenizer));
  std::vector<SegmentMeta> rewritten;
  std::vector<SegmentId> written;
  for (const SegmentMeta& entry : manifest.segments) {
    auto segment = segment_for_entry(store, *snapshot, entry);
    if (!segment.ok()) {
      remove_rewrites(store, written);
      return Err(segment.error());
    }
    const SegmentId new_id = make_reindexed_segment_id(entry.id, generation);
    // Recorded before the rebuild runs, so a file left half-written by a failed rebuild is removed
    // too.
    written.push_back(new_id);
    auto meta = rebuild_segment_postings_from_stored_text(*store.file_system, store.path, *segment.value(), new_id,
                                                          builder, store.file_sync, SyncMode::None);
    if (!meta.ok()) {
      remove_rewrites(store, written);
      return Err(StoreError::segment(meta.error()));
    }
    // Both values are taken over from the old manifest entry, so the replaced list keeps each
    // segment's epoch and key range.
    meta.value().epoch_id = entry.epoch_id;
    meta.value().clustering_key_range = entry.clustering_key_range;
    rewritten.push_back(std::move(meta).value());
  }
  // The old segments are not needed past this point, so this call's hold on them ends before the
  // commit.
  snapshot.reset();

  // The manifest names the new files: its directory sync covers theirs.
  manifest.generation = generation;
  manifest.segments = std::move(rewritten);
  auto committed = commit_store_manifest(store, manifest);
  if (!committed.ok()) {
    // A manifest in force despite the failure names the rewrites.
    if (!store.reopen_required.load(std::memory_order_acquire)) remove_rewrites(store, written);
    return Err(committed.error());
  }
  // Runs only once the manifest is committed. If it fails, the rewrites stay, because the manifest
  // on disk already names them.
  QE_TRY_VOID(install_committed_generation(store, generation));
  return generation;
}

}  // namespace

// The first 8 bytes are the generation, the next 8 a hash of the old id seeded with the
// generation. Segments rewritten in one run share the first half and are told apart by the second;
// the same inputs give the same id again.
SegmentId make_reindexed_segment_id(const SegmentId& old_id, uint64_t generation) {
  SegmentId id;
  put_big_endian(id.bytes.data(), generation);
  put_big_endian(id.bytes.data() + 8,
                 xxh3_64_with_seed(old_id.bytes.data(), old_id.bytes.size(), generation ^ kReindexSeedTag));
  return id;
}

Result<uint64_t, StoreError> reindex_store_text(Store& store) {
  // Sealing first puts the rows of the active segment into a sealed file, so that their postings
  // are rebuilt as well.
  auto sealed = seal_active_segment(store, nullptr, *store.file_system);
  if (!sealed.ok()) return Err(sealed.error());
  WriterLockSequence locks(store);
  QE_TRY_VOID(locks.lock_maintenance("maintenance"));
  QE_TRY_VOID(locks.lock_state_and_writer());
  QE_TRY_VOID(locks.lock_wal());
  QE_TRY_VOID(check_store_not_reopen_required(store));
  QE_TRY_VOID(locks.lock_active());
  return reindex_under_store_locks(store);
}

}  // namespace qe
