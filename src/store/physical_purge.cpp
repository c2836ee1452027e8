#include "store/physical_purge.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "manifest/manifest_file.h"
#include "segment/document_versions_region.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"
#include "store/active_segment_append.h"
#include "store/namespace_seams.h"
#include "store/active_purge_compaction.h"
#include "store/purge_intent.h"
#include "store/purge_wal_rewrite.h"
#include "store/reopen_required.h"
#include "store/sealed_mutation.h"
#include "store/store.h"
#include "store/write_document.h"
#include "store/writer_lock_sequence.h"
#include "sys/utf8_check.h"

namespace qe {
namespace {

constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".qseg";
constexpr std::string_view kTemporarySegmentPrefix = ".segment-";
constexpr std::string_view kTemporarySegmentSuffix = ".qseg.tmp";
constexpr std::string_view kPurgeLogTempName = ".wal.qe.purge.tmp";

PurgeError store_failure(StoreError error) { return PurgeError::from_store(std::move(error)); }

// A lock step's refusal as the purge's failure.
Result<void, PurgeError> purge_step(Result<void, StoreError> step) {
  if (!step.ok()) return Err(store_failure(std::move(step).error()));
  return Ok{};
}

struct PurgeSyncModes {
  SyncMode file = SyncMode::Full;
  SyncMode directory = SyncMode::Full;
};

std::string_view entry_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_affixes(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

bool doc_id_less(const DocId& a, const DocId& b) { return doc_id_number(a) < doc_id_number(b); }

bool in_sorted(std::span<const DocId> sorted, const DocId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id, doc_id_less);
}

// Writes `manifest` (its epoch registry refreshed) and installs the snapshot
// it names. The snapshot is mapped first, so that a refusal (a memory
// budget, a segment that does not map) commits nothing. Once the new
// manifest is in place, a failure leaves memory behind the disk: the store
// then refuses writes until it is reopened.
Result<void, PurgeError> commit_purge_manifest(Store& store, StoreFileSystem& fs, Manifest& manifest,
                                               PurgeSyncModes sync) {
  manifest.epochs = collect_manifest_epoch_entries(store, manifest.epochs);
  auto snapshot = build_manifest_snapshot(store.path, store.accountant, fs, manifest);
  if (!snapshot.ok()) return Err(store_failure(std::move(snapshot).error()));
  auto written = write_manifest_file(fs, store.path, manifest, sync.file, sync.directory);
  if (!written.ok()) {
    if (manifest_replaced_before_failure(written.error(), store.path)) {
      store.active_generation = std::max(store.active_generation, manifest.generation);
      mark_store_reopen_required(store);
    }
    return Err(store_failure(StoreError::manifest(written.error())));
  }
  store.active_generation = std::max(store.active_generation, manifest.generation);
  StoreSnapshotRef replaced;
  {
    std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) {
      mark_store_reopen_required(store);
      return Err(store_failure(StoreError::synchronization("published snapshot")));
    }
    replaced = std::exchange(store.published, std::move(snapshot).value());
  }
  return Ok{};
}

Result<Manifest, PurgeError> load_purge_manifest(const Store& store, StoreFileSystem& fs, uint64_t durable) {
  const std::string path = join_store_path(store.path, kManifestFileName);
  auto length = fs.file_len(path);
  if (!length.ok()) {
    if (length.error().kind() != IoErrorKind::NotFound) return Err(store_failure(StoreError::io(path, length.error())));
    // No manifest yet: the manifest a purge writes carries the store's schema.
    Manifest empty;
    empty.generation = store.active_generation;
    empty.schema = store.schema;
    return empty;
  }
  auto read = read_manifest_file(fs, path, durable);
  if (!read.ok()) return Err(store_failure(StoreError::manifest(read.error())));
  return std::move(read).value();
}

// The rows of `segment` whose document id is not purged, ascending.
Result<std::vector<uint64_t>, PurgeError> kept_segment_rows(const SealedSegment& segment,
                                                            std::span<const DocId> purged) {
  auto region = read_document_versions_region(segment.image());
  if (!region.ok()) return Err(store_failure(StoreError::segment(region.error())));
  std::vector<uint64_t> kept;
  kept.reserve(segment.meta.row_count);
  for (uint64_t row = 0; row < segment.meta.row_count; ++row) {
    auto version = document_version_at(region.value(), row);
    if (!version.ok()) return Err(store_failure(StoreError::segment(version.error())));
    if (version.value() && in_sorted(purged, version.value()->doc_id)) continue;
    kept.push_back(row);
  }
  return kept;
}

// Step 7 for one listed segment: when it holds purged rows, the rewrite
// without them, committed by its own manifest write. Answers whether it
// rewrote.
Result<bool, PurgeError> purge_sealed_segment(Store& store, StoreFileSystem& fs, Manifest& manifest,
                                              const SegmentMeta& entry, const PurgeIntent& intent,
                                              std::span<const DocId> purged, PurgeSyncModes sync) {
  const std::string path = join_store_path(store.path, format_segment_file_name(entry.id));
  auto opened = open_segment_file(fs, path, entry.id);
  if (!opened.ok()) return Err(store_failure(StoreError::segment(opened.error())));
  std::shared_ptr<SealedSegment> segment = std::move(opened).value();
  segment->schema = std::make_shared<const Schema>(manifest.schema);
  QE_TRY(std::vector<uint64_t> kept, kept_segment_rows(*segment, purged));
  if (kept.size() == segment->meta.row_count) return false;

  const uint64_t current = std::max(store.active_generation, manifest.generation);
  if (current == std::numeric_limits<uint64_t>::max())
    return Err(store_failure(StoreError::unit(StoreError::Variant::GenerationOverflow)));
  const uint64_t generation = current + 1;
  const SegmentId replacement = derive_mutation_segment_id(entry.id, generation, intent.digest);
  auto rewritten = rewrite_segment_row_subset(fs, store.path, *segment, kept, {}, replacement,
                                              SegmentSyncModes{sync.file, sync.directory});
  if (!rewritten.ok()) return Err(store_failure(std::move(rewritten).error()));
  segment.reset();

  auto listed = std::find_if(manifest.segments.begin(), manifest.segments.end(),
                             [&](const SegmentMeta& m) { return m.id == entry.id; });
  if (listed == manifest.segments.end())
    return Err(PurgeError::intent_decode("manifest lost purge segment " + entry.id.hex()));
  *listed = manifest_entry_after_rewrite(*listed, rewritten.value());
  manifest.generation = generation;
  QE_TRY_VOID(commit_purge_manifest(store, fs, manifest, sync));

  if (auto removed = fs.remove_file(path); !removed.ok())
    return Err(store_failure(StoreError::io(path, removed.error())));
  QE_TRY_VOID(sync_store_directory(fs, store.path, sync.directory));
  return true;
}

bool active_holds_any(const ActiveSegment& active, std::span<const DocId> ids) {
  for (const DocId& id : ids)
    if (find_active_row(active, id)) return true;
  return false;
}

}  // namespace

Result<void, PurgeError> sweep_unreferenced_segments(StoreFileSystem& fs, std::string_view store_path,
                                                     std::span<const SegmentMeta> segments,
                                                     SyncMode directory_sync) {
  auto entries = fs.list_directory(store_path);
  if (!entries.ok()) return Err(store_failure(StoreError::io(std::string(store_path), entries.error())));
  std::vector<std::string> listed;
  listed.reserve(segments.size());
  for (const SegmentMeta& meta : segments) listed.push_back(format_segment_file_name(meta.id));
  bool removed_any = false;
  for (const std::string& path : entries.value()) {
    const std::string_view name = entry_name(path);
    if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()))) continue;
    bool remove = false;
    if (has_affixes(name, kSegmentPrefix, kSegmentSuffix))
      remove = std::find(listed.begin(), listed.end(), name) == listed.end();
    else
      remove = has_affixes(name, kTemporarySegmentPrefix, kTemporarySegmentSuffix) || name == kPurgeLogTempName;
    if (!remove) continue;
    if (auto gone = fs.remove_file(path); !gone.ok()) return Err(store_failure(StoreError::io(path, gone.error())));
    removed_any = true;
  }
  if (removed_any) return sync_store_directory(fs, store_path, directory_sync);
  return Ok{};
}

namespace {

// The sweep, while no maintenance cycle can be writing segment files. The
// maintenance lock is only tried: it comes before "state" in the store's
// order, so waiting for it here could deadlock with a cycle's publication.
Result<void, PurgeError> sweep_beside_maintenance(Store& store, StoreFileSystem& fs,
                                                  std::span<const SegmentMeta> segments, SyncMode directory_sync,
                                                  PurgeMaintenance maintenance) {
  if (maintenance == PurgeMaintenance::Excluded)
    return sweep_unreferenced_segments(fs, store.path, segments, directory_sync);
  PoisonGuard cycles_out(store.maintenance_mutex, std::try_to_lock);
  if (!cycles_out.owns_lock()) return Ok{};
  return sweep_unreferenced_segments(fs, store.path, segments, directory_sync);
}

}  // namespace

Result<PurgeOutcome, PurgeError> execute_physical_purge(Store& store, StoreFileSystem& fs, WalWriter& writer,
                                                        const PurgeAdmission& admission,
                                                        PurgeMaintenance maintenance) {
  // 1. The intent.
  QE_TRY(PurgeIntent intent, read_purge_intent(fs, store.path));

  // 2. A namespace transaction's obligation is carried out with full syncs.
  bool obligation = false;
  if (const auto verify = namespace_open_seams().verify_purge_intent_transaction) {
    auto verified = verify(fs, store.path, intent.digest);
    if (!verified.ok()) return Err(store_failure(std::move(verified).error()));
    obligation = verified.value();
  }
  const PurgeSyncModes sync = obligation ? PurgeSyncModes{SyncMode::Full, SyncMode::Full}
                                         : PurgeSyncModes{store.file_sync, store.directory_sync};

  // 3. The intent must be the one this admission wrote.
  if (intent.digest != admission.token) return Err(PurgeError::unknown_token(admission.token));

  // 4. "active segment", held to the end.
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(store_failure(StoreError::synchronization("active segment")));
  if (!store.active) return Err(store_failure(StoreError::closed()));

  // 5, 6. The committed manifest and the purged ids, ascending.
  QE_TRY(Manifest manifest, load_purge_manifest(store, fs, writer.durable_mirror.load(std::memory_order_acquire)));
  const std::vector<DocId> purged = sorted_unique_doc_ids(intent.ids);

  // 7. Sealed segments, each committed on its own.
  uint64_t rewritten = 0;
  const std::vector<SegmentMeta> listed = manifest.segments;
  for (const SegmentMeta& entry : listed) {
    QE_TRY(bool changed, purge_sealed_segment(store, fs, manifest, entry, intent, purged, sync));
    if (changed && rewritten != std::numeric_limits<uint64_t>::max()) ++rewritten;
  }

  // 8. Files of earlier attempts that no manifest names, unless a
  //    maintenance cycle may be writing files no manifest names yet.
  QE_TRY_VOID(sweep_beside_maintenance(store, fs, manifest.segments, sync.directory, maintenance));

  // 9. The active segment without the purged rows (a copy even when none is).
  const bool active_targets = active_holds_any(*store.active, purged);
  const std::span<const DocId> compact_ids = active_targets ? std::span<const DocId>(purged) : std::span<const DocId>();
  auto compacted = compact_active_segment_for_purge(
      *store.active, compact_ids, store.accountant, store.tokenizer ? &*store.tokenizer : nullptr);
  if (!compacted.ok()) return Err(store_failure(std::move(compacted).error()));
  uint64_t generation = store.active_generation;
  if (active_targets) {
    if (compacted.value().removed_rows == 0)
      return Err(PurgeError::intent_decode("active purge target disappeared during admission"));
    if (generation == std::numeric_limits<uint64_t>::max())
      return Err(store_failure(StoreError::unit(StoreError::Variant::GenerationOverflow)));
    generation += 1;
  }
  std::shared_ptr<ActiveSegment> copy = std::move(compacted.value().segment);

  // 10. The records that rebuild it.
  QE_TRY(ReencodedActiveRows rows, reencode_active_rows_as_wal(*copy));

  // 11, 12. The log replaced by them, then the copy installed: memory follows
  //         the log from here on.
  QE_TRY(uint64_t durable, rewrite_wal_after_purge(store, fs, writer, manifest.absorbed_seq, purged, *copy, rows,
                                                   sync.file, sync.directory));
  store.active = std::move(copy);
  store.active_generation = generation;

  // 13. The manifest takes the generation and absorbs the old log's
  //     sequences, which the new log no longer holds; it starts at D + 1.
  if (manifest.generation < generation || manifest.absorbed_seq != durable) {
    manifest.generation = std::max(manifest.generation, generation);
    manifest.absorbed_seq = durable;
    QE_TRY_VOID(commit_purge_manifest(store, fs, manifest, sync));
  }

  // 14, 15. The intent goes last.
  QE_TRY_VOID(remove_purge_intent(fs, store.path, sync.directory));
  PurgeOutcome outcome;
  outcome.unmatched = admission.unmatched;
  outcome.generation = store.active_generation;
  outcome.rewritten_segments = rewritten;
  outcome.purged = true;
  return outcome;
}

Result<PurgeOutcome, PurgeError> run_admitted_physical_purge(Store& store, const PurgeAdmission& admission,
                                                             StoreFileSystem& fs) {
  // 1. Nothing admitted, nothing to do.
  if (admission.nothing_to_purge) {
    PurgeOutcome outcome;
    outcome.unmatched = admission.unmatched;
    outcome.generation = admission.generation;
    return outcome;
  }
  // 2. The locks, in the store's order.
  WriterLockSequence locks(store);
  QE_TRY_VOID(purge_step(locks.lock_purge("physical purge")));
  QE_TRY_VOID(purge_step(locks.lock_state_and_writer()));
  if (store.open_view_counter->load(std::memory_order_acquire) != 0)
    return Err(store_failure(StoreError::unit(StoreError::Variant::SnapshotViewsOpen)));
  QE_TRY_VOID(purge_step(locks.lock_wal()));
  // A durable write memory does not hold would be lost with the old log.
  if (auto usable = check_store_not_reopen_required(store); !usable.ok())
    return Err(store_failure(std::move(usable).error()));
  // 3. The purge.
  return execute_physical_purge(store, fs, *store.wal_writer, admission, PurgeMaintenance::MayRun);
}

Result<PurgeOutcome, PurgeError> await_physical_purge(Store& store, const PurgeAdmission& admission) {
  return run_admitted_physical_purge(store, admission, *store.file_system);
}

Result<void, PurgeError> resume_pending_purge_at_open(Store& store) {
  StoreFileSystem& fs = *store.file_system;
  // 1. Nothing pending.
  QE_TRY(bool pending, purge_intent_exists(fs, store.path));
  if (!pending) return Ok{};
  bool writable = false;
  {
    PoisonGuard writer_lock(store.writer_lock_mutex);
    if (writer_lock.poisoned()) return Err(store_failure(StoreError::synchronization("writer lock")));
    writable = static_cast<bool>(store.writer_lock);
  }
  // 2, 3. A writer carries the intent out.
  if (writable) {
    QE_TRY(PurgeIntent intent, read_purge_intent(fs, store.path));
    auto slot = store.active_slot();
    if (!slot.ok()) return Err(store_failure(std::move(slot).error()));
    PurgeAdmission admission;
    admission.token = intent.digest;
    admission.generation = slot.value().generation;
    auto ran = run_admitted_physical_purge(store, admission, fs);
    if (!ran.ok()) return Err(std::move(ran).error());
    return Ok{};
  }
  // 4. A reader never writes: only a namespace obligation may stay pending;
  //    any other intent, readable or not, keeps readers out.
  const StoreError refused = StoreError::unit(StoreError::Variant::ReadOnly);
  const auto verify = namespace_open_seams().verify_purge_intent_transaction;
  if (!verify) return Err(store_failure(refused));
  auto intent = read_purge_intent(fs, store.path);
  if (!intent.ok()) return Err(store_failure(refused));
  auto verified = verify(fs, store.path, intent.value().digest);
  if (!verified.ok()) return Err(store_failure(std::move(verified).error()));
  if (!verified.value()) return Err(store_failure(refused));
  return Ok{};
}

Result<uint64_t, PurgeError> resume_pending_purge_for_batch(Store& store, WalWriter& writer) {
  StoreFileSystem& fs = *store.file_system;
  QE_TRY(PurgeIntent intent, read_purge_intent(fs, store.path));
  PurgeAdmission admission;
  admission.token = intent.digest;
  auto ran = execute_physical_purge(store, fs, writer, admission, PurgeMaintenance::Excluded);
  if (!ran.ok()) return Err(std::move(ran).error());
  return ran.value().generation;
}

}  // namespace qe
