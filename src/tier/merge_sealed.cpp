/*
 * Folds small graph-less segments together until no group of two is left, rewriting the manifest
 * once per group. The merge loop holds the store's locks throughout, so it reads the manifest once
 * and then edits that copy from pass to pass. Each pass picks a group, derives the output's name
 * from the next generation and the group's ids, writes the output, and commits by replacing the
 * manifest. Only after that are the new snapshot installed and the input files removed, so a pass
 * that stops before the commit leaves its inputs listed.
 */
#include "tier/merge_sealed.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "manifest/manifest_file.h"
#include "segment/query_caches.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_layout.h"
#include "store/active_lexical_map.h"
#include "store/reopen_required.h"
#include "store/writer_lock_sequence.h"
#include "tier/maintenance_publication.h"
#include "tier/segment_merge.h"
#include "tier/tier_ids.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// Part of the output's file name: another value would give the same inputs a different name.
constexpr uint64_t kMergeIdSeed = 0x514502346D657267ull;

// An empty reference counts as not cancelled.
bool is_cancelled(const CancelStateRef& cancel) { return cancel && cancel->load() == CancelValue::Cancelled; }
StoreError merge_cancelled() { return StoreError::unit(StoreError::Variant::SealCancelled); }

// The output takes its epoch from the group's first member, which is correct only because this
// holds for the whole group.
bool same_key(const SegmentMeta& a, const SegmentMeta& b) { return a.dims == b.dims && a.epoch_id == b.epoch_id; }

}  // namespace

// Greedy fill, smallest files first, so that a group takes in as many members as the size limit
// allows. The first key that yields two members wins; keys further down wait for a later pass.
Result<std::vector<std::shared_ptr<SealedSegment>>, StoreError> select_merge_group(
    StoreFileSystem& fs, std::string_view store_path, std::span<const SegmentMeta> entries) {
  std::vector<const SegmentMeta*> candidates;
  for (const SegmentMeta& entry : entries)
    if (entry.scheme == QuantizationScheme::Bit4 && entry.file_size <= kMergeCandidateMaxBytes)
      candidates.push_back(&entry);
  // Ties fall back to the id, so the choice does not depend on manifest order.
  std::sort(candidates.begin(), candidates.end(), [](const SegmentMeta* a, const SegmentMeta* b) {
    if (a->file_size != b->file_size) return a->file_size < b->file_size;
    return segment_id_less(a->id, b->id);
  });
  std::vector<const SegmentMeta*> tried;
  for (const SegmentMeta* lead : candidates) {
    // One attempt per key is enough: the inner loop scans every candidate of that key, whichever
    // one leads.
    if (std::any_of(tried.begin(), tried.end(), [&](const SegmentMeta* t) { return same_key(*t, *lead); })) continue;
    std::vector<std::shared_ptr<SealedSegment>> group;
    uint64_t taken = 0;
    for (const SegmentMeta* candidate : candidates) {
      if (!same_key(*candidate, *lead)) continue;
      if (group.size() == kMergeGroupMaxMembers) break;
      // Stopping is right because later candidates are at least as large. With 1, 3 and 5 MiB
      // files, 4 MiB are taken after two, 4 MiB remain, and the third ends the group. The
      // subtraction cannot wrap, since taken never passes the limit.
      if (candidate->file_size > kMergeCandidateMaxBytes - taken) break;
      const std::string path = join_store_path(store_path, format_segment_file_name(candidate->id));
      auto opened = open_segment_file(fs, path, candidate->id);
      if (!opened.ok()) return Err(StoreError::segment(opened.error()));
      // Seen only in the opened file's header. A segment with a graph is skipped without using up
      // any of the size limit.
      if (find_region_entry(opened.value()->header(), RegionKind::GraphNodeBlocks) != nullptr) continue;
      taken += candidate->file_size;
      // The manifest's entry becomes the member's metadata, so the ids and epoch read from the
      // group later are the committed ones.
      opened.value()->meta = *candidate;
      group.push_back(std::move(opened).value());
    }
    if (group.size() >= 2) {
      // Size order served the selection only; the output id hashes the members in sequence, so
      // they need one fixed order.
      std::sort(group.begin(), group.end(),
                [](const auto& a, const auto& b) { return segment_id_less(a->meta.id, b->meta.id); });
      return group;
    }
    tried.push_back(lead);
  }
  return std::vector<std::shared_ptr<SealedSegment>>();
}

// The same generation and the same ids in the same order always give the same name, which is why
// the caller checks for an existing file before merging.
SegmentId derive_merge_output_id(uint64_t generation, std::span<const std::shared_ptr<SealedSegment>> group) {
  std::vector<uint8_t> ids;
  ids.reserve(group.size() * 16);
  for (const auto& segment : group) ids.insert(ids.end(), segment->meta.id.bytes.begin(), segment->meta.id.bytes.end());
  return segment_id_from_halves(generation, xxh3_64_seeded(ids, kMergeIdSeed));
}

StoreError convert_merge_error(const ConsolidationError& error) {
  if (const auto* store = error.as<ConsolidationError::Store>()) return *store->source;
  if (const auto* segment = error.as<ConsolidationError::Segment>()) {
    // Only a genuine segment error keeps its type; any other source falls through and is carried
    // as text.
    if (dynamic_cast<const SegmentError*>(segment->source.get()) != nullptr) return StoreError::segment(segment->source);
  }
  return StoreError::segment(make_text_error(error.message()));
}

Result<uint64_t, StoreError> merge_sealed_segments(Store& store, const CancelStateRef& cancel) {
  // 1 - 4. "state", "writer lock", "WAL writer", "active segment", held to the end.
  WriterLockSequence locks(store);
  QE_TRY_VOID(locks.lock_state_and_writer());
  QE_TRY_VOID(locks.lock_wal());
  QE_TRY_VOID(check_store_not_reopen_required(store));
  const uint64_t durable = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  QE_TRY_VOID(locks.lock_active());

  // 5 - 7. The committed manifest.
  if (is_cancelled(cancel)) return Err(merge_cancelled());
  StoreFileSystem& fs = *store.file_system;
  const std::string manifest_path = join_store_path(store.path, kManifestFileName);
  if (auto length = fs.file_len(manifest_path); !length.ok()) {
    // Without a manifest there are no listed segments to merge, so this is a normal end.
    if (length.error().kind() == IoErrorKind::NotFound) return store.active_generation;
    return Err(StoreError::io(manifest_path, length.error()));
  }
  auto read = read_manifest_file(fs, manifest_path, durable);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  Manifest manifest = std::move(read).value();
  if (is_cancelled(cancel)) return Err(merge_cancelled());
  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);

  // Ends because each pass replaces at least two entries by at most one: 16 inputs out of 40
  // entries leave no more than 25. An output that still qualifies can be picked again.
  for (;;) {
    // a - c. The group, its generation and its output name.
    QE_TRY(auto group, select_merge_group(fs, store.path, manifest.segments));
    // The higher of the two counters, so the next number is new to both: 7 in the store and 9 in
    // the manifest give 10.
    const uint64_t current = std::max(store.active_generation, manifest.generation);
    if (group.size() < 2) return current;
    if (current == std::numeric_limits<uint64_t>::max())
      return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
    const uint64_t generation = current + 1;
    const SegmentId output = derive_merge_output_id(generation, group);
    const std::string output_path = join_store_path(store.path, format_segment_file_name(output));
    if (auto length = fs.file_len(output_path); length.ok()) {
      return Err(StoreError::segment(
          SegmentError::geometry("merge output " + output.hex() + " already exists; reopen before retrying")));
    } else if (length.error().kind() != IoErrorKind::NotFound) {
      return Err(StoreError::io(output_path, length.error()));
    }

    // d, e. The merge and the new entry.
    auto merged = merge_segments_for_consolidation(fs, store.path, tokenizer, store.file_sync, store.directory_sync,
                                                   group, output);
    if (!merged.ok()) return Err(convert_merge_error(merged.error()));
    // Stays empty when the merge produced no output; the commit then just drops the inputs from
    // the list.
    std::optional<SegmentMeta> entry;
    if (merged->merged) {
      auto opened = open_segment_file(fs, output_path, output);
      if (!opened.ok()) return Err(StoreError::segment(opened.error()));
      auto columns = read_columns_region(*opened.value());
      if (!columns.ok()) return Err(StoreError::segment(columns.error()));
      auto alive = read_alive_region(*opened.value());
      if (!alive.ok()) return Err(StoreError::segment(alive.error()));
      // Computed from the output's own columns and alive rows, not by joining the ranges of the
      // inputs.
      QE_TRY(TimeBounds bounds, compute_row_time_bounds(*columns, alive->alive));
      entry = merged->meta;
      entry->clustering_key_range = bounds;
      entry->epoch_id = group.front()->meta.epoch_id;
    }

    // f. The last point a cancel undoes the pass.
    if (is_cancelled(cancel)) {
      // Nothing lists the output yet, so deleting it undoes this pass; earlier passes stay
      // committed.
      if (merged->merged) {
        auto removed = fs.remove_file(output_path);
        if (!removed.ok()) return Err(StoreError::io(output_path, removed.error()));
      }
      return Err(merge_cancelled());
    }

    // g. The commit.
    std::vector<SegmentMeta> kept;
    for (SegmentMeta& existing : manifest.segments) {
      const bool in_group = std::any_of(group.begin(), group.end(),
                                        [&](const auto& member) { return member->meta.id == existing.id; });
      if (!in_group) kept.push_back(std::move(existing));
    }
    // The output goes to the end of the list, not to the place of an input.
    if (entry) kept.push_back(*entry);
    manifest.segments = std::move(kept);
    manifest.generation = generation;
    manifest.epochs = collect_manifest_epoch_entries(store, manifest.epochs);
    // The ids are copied out first because the next step lets go of the opened inputs, while their
    // file names are needed after the commit.
    std::vector<SegmentId> inputs;
    for (const auto& member : group) inputs.push_back(member->meta.id);
    group.clear();
    auto written = write_manifest_file(fs, store.path, manifest, store.file_sync, store.directory_sync);
    if (!written.ok()) {
      // The write can fail after the new manifest is already in place. The store then records the
      // new generation and must be reopened; otherwise it stays at the old one.
      if (manifest_replaced_before_failure(written.error(), store.path)) {
        store.active_generation = generation;
        mark_store_reopen_required(store);
      }
      return Err(StoreError::manifest(written.error()));
    }

    // h. The new snapshot.
    QE_TRY_VOID(install_committed_generation(store, generation));

    // i, j. The inputs' files, unless a frozen view may read them.
    if (store.open_view_counter->load(std::memory_order_acquire) == 0) {
      // The merge is already committed here, so a failed removal returns an error without undoing
      // it.
      for (const SegmentId& input : inputs) {
        const std::string path = join_store_path(store.path, format_segment_file_name(input));
        auto removed = fs.remove_file(path);
        if (!removed.ok()) return Err(StoreError::io(path, removed.error()));
      }
    }
    if (auto synced = sync_directory_with_mode(fs, store.path, store.directory_sync); !synced.ok())
      return Err(StoreError::io(store.path, synced.error()));

    // k.
    if (is_cancelled(cancel)) return Err(merge_cancelled());
  }
}

}  // namespace qe
