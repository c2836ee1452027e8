#include "store/seal.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>

#include "fts/lexical_region_support.h"
#include "manifest/manifest_file.h"
#include "segment/column_codecs.h"
#include "segment/segment_writer.h"
#include "store/active_lexical_map.h"
#include "store/active_segment.h"
#include "store/manifest_commit.h"
#include "store/reopen_required.h"
#include "store/snapshot_install.h"
#include "store/store.h"
#include "store/writer_lock_sequence.h"
#include "wal/wal_rewrite.h"

namespace qe {
namespace {

constexpr uint64_t kCancelStride = 64;

bool is_cancelled(const CancelStateRef& cancel) {
  return cancel && cancel->load() == CancelValue::Cancelled;
}

StoreError seal_cancelled() { return StoreError::unit(StoreError::Variant::SealCancelled); }

StoreError segment_error_text(const Error& error) { return StoreError::segment(make_text_error(error.message())); }

// The segment's parts borrowed from the active segment, plus what was built.
struct SealInputs {
  std::shared_ptr<const EncodedColumns> columns;
  std::shared_ptr<const AliveSet> alive;
  TimeBounds bounds;
  uint32_t dims = 0;
};

Result<SealInputs, StoreError> build_seal_inputs(const ActiveSegment& active, const Schema& schema,
                                                 const CancelStateRef& cancel) {
  SealInputs inputs;
  const uint64_t rows = active.row_count();
  if (rows > std::numeric_limits<uint32_t>::max()) return Err(StoreError::active_row_overflow());

  // Columns: "ts" and the attributes, row by row.
  ColumnBuilders builders = new_column_builders(schema);
  for (uint64_t row = 0; row < rows; ++row) {
    if (row % kCancelStride == 0 && is_cancelled(cancel)) return Err(seal_cancelled());
    if (row >= active.timestamps.size()) return Err(StoreError::active_row_overflow());
    QE_TRY(std::vector<AttributeValue> attributes, read_active_row_attributes(active, row));
    auto appended = append_document_attributes(builders, active.timestamps[row], attributes);
    if (!appended.ok()) return Err(segment_error_text(appended.error()));
  }
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(segment_error_text(finished.error()));
  inputs.columns = std::make_shared<const EncodedColumns>(std::move(finished).value());

  // Alive rows and the time bounds over them.
  QE_TRY(ActiveAliveRows alive_rows, build_active_alive_bitmap(active));
  bool any = false;
  int64_t min_ts = 0, max_ts = 0;
  for (uint32_t row : alive_rows.alive) {
    if (row >= active.timestamps.size()) return Err(StoreError::active_row_overflow());
    const int64_t ts = active.timestamps[row];
    if (!any || ts < min_ts) min_ts = ts;
    if (!any || ts > max_ts) max_ts = ts;
    any = true;
  }
  inputs.bounds = any ? TimeBounds::bounded(min_ts, max_ts) : TimeBounds::empty();
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = static_cast<uint32_t>(rows);
  alive->alive = std::move(alive_rows.alive);
  inputs.alive = std::move(alive);

  if (!active.dims || *active.dims > std::numeric_limits<uint32_t>::max())
    return Err(StoreError::active_row_overflow());
  inputs.dims = static_cast<uint32_t>(*active.dims);
  return inputs;
}

// The active segment's per-row columns end to end.
struct SealedColumns {
  std::vector<DocId> ids;
  std::vector<uint64_t> revisions;
  std::vector<float> vectors;
  std::vector<uint8_t> codes;
  std::vector<Bit4Factors> factors;
  bool has_text = false;
  std::vector<uint8_t> text_present;
  std::vector<uint64_t> text_ends;
  std::vector<uint8_t> text_bytes;
  std::vector<uint64_t> metadata_ends;
  std::vector<uint8_t> metadata_bytes;
};

SealedColumns gather_sealed_columns(const ActiveSegment& active) {
  SealedColumns c;
  const uint64_t rows = active.row_count();
  c.ids.reserve(rows);
  c.revisions.reserve(rows);
  c.vectors.reserve(active.vectors.size());
  c.codes.reserve(active.codes.size());
  c.factors.reserve(rows);
  for_each_active_row_block(active, [&c](const ActiveRowBlock& block) {
    c.ids.insert(c.ids.end(), block.ids.begin(), block.ids.end());
    c.revisions.insert(c.revisions.end(), block.revisions.begin(), block.revisions.end());
    c.vectors.insert(c.vectors.end(), block.vectors.begin(), block.vectors.end());
    c.codes.insert(c.codes.end(), block.codes.begin(), block.codes.end());
    c.factors.insert(c.factors.end(), block.factors.begin(), block.factors.end());
    return true;
  });
  c.text_present.assign(active.text_present.begin(), active.text_present.end());
  c.has_text = std::any_of(c.text_present.begin(), c.text_present.end(), [](uint8_t present) { return present == 1; });
  if (c.has_text) {
    c.text_ends = active.text.global_ends();
    c.text_bytes = active.text.gather_bytes();
  }
  if (active.metadata.total_bytes() > 0) {
    c.metadata_ends = active.metadata.global_ends();
    c.metadata_bytes = active.metadata.gather_bytes();
  }
  return c;
}

}  // namespace

SegmentId make_sealed_segment_id(uint64_t generation, uint64_t absorbed_seq) {
  SegmentId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(generation >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(absorbed_seq >> (56 - 8 * i));
  }
  return id;
}

Result<Manifest, StoreError> load_manifest_for_seal(StoreFileSystem& fs, std::string_view store_path,
                                                    uint64_t durable_seq, uint64_t /*generation*/,
                                                    const Schema& schema) {
  const std::string manifest_path = join_store_path(store_path, kManifestFileName);
  auto length = fs.file_len(manifest_path);
  if (!length.ok()) {
    if (length.error().kind() != IoErrorKind::NotFound)
      return Err(StoreError::io(manifest_path, length.error()));
    Manifest empty;
    empty.schema = schema;
    return empty;
  }
  auto read = read_manifest_file(fs, manifest_path, durable_seq);
  if (!read.ok()) return Err(StoreError::manifest(read.error()));
  return std::move(read).value();
}

Result<void, StoreError> remove_failed_seal_files(StoreFileSystem& fs, std::string_view store_path,
                                                  const SegmentId& id, SyncMode directory_sync) {
  bool removed = false;
  for (const std::string& name : {format_segment_file_name(id), segment_temporary_file_name(id)}) {
    const std::string path = join_store_path(store_path, name);
    auto length = fs.file_len(path);
    if (!length.ok()) {
      if (length.error().kind() == IoErrorKind::NotFound) continue;
      return Err(StoreError::io(path, length.error()));
    }
    auto gone = fs.remove_file(path);
    if (!gone.ok()) return Err(StoreError::io(path, gone.error()));
    removed = true;
  }
  if (removed && directory_sync != SyncMode::None) {
    auto synced = sync_directory_with_mode(fs, store_path, directory_sync);
    if (!synced.ok()) return Err(StoreError::io(std::string(store_path), synced.error()));
  }
  return Ok{};
}

namespace {

// How far a seal got: the id of the segment file once it may exist, and
// whether the manifest naming it is committed.
struct SealProgress {
  std::optional<SegmentId> segment_id;
  bool committed = false;
};

// Steps 6 to 19, under the locks seal_active_segment holds.
Result<uint64_t, StoreError> seal_under_store_locks(Store& store, const CancelStateRef& cancel, StoreFileSystem& fs,
                                                    const ActiveSegmentRef& active, uint64_t generation,
                                                    SealProgress& progress);

}  // namespace

Result<uint64_t, StoreError> seal_active_segment(Store& store, const CancelStateRef& cancel, StoreFileSystem& fs) {
  // 1 - 5. "state", "writer lock", "WAL writer", "active segment", held to the end.
  WriterLockSequence locks(store);
  QE_TRY_VOID(locks.lock_state_and_writer());
  if (is_cancelled(cancel)) return Err(seal_cancelled());
  QE_TRY_VOID(locks.lock_wal());
  // A commit that reached the disk but not memory: sealing now could write
  // its rows a second time.
  QE_TRY_VOID(check_store_not_reopen_required(store));
  QE_TRY_VOID(locks.lock_active());
  const ActiveSegmentRef active = store.active;
  const uint64_t generation = store.active_generation;

  // Running short of memory is an expected fault: before the commit nothing
  // the store holds has changed (the working data is dropped and the files
  // removed), so the call fails with OutOfMemory and the store stays usable.
  // After the commit memory is behind the disk: the store waits for a reopen.
  SealProgress progress;
  try {
    return seal_under_store_locks(store, cancel, fs, active, generation, progress);
  } catch (const std::bad_alloc&) {
    if (progress.committed) {
      mark_store_reopen_required(store);
    } else if (progress.segment_id) {
      (void)remove_failed_seal_files(fs, store.path, *progress.segment_id, store.directory_sync);
    }
    return Err(StoreError::allocation_failed("seal", 0));
  }
}

namespace {

// The log keeps only what the manifest has not absorbed.
Result<void, StoreError> retire_absorbed_log(Store& store, StoreFileSystem& fs, uint64_t absorbed) {
  QE_TRY_VOID(release_retained_wal_records(*store.wal_writer, absorbed));
  return retire_absorbed_wal_prefix(*store.wal_writer, fs, store.path, store.file_sync, store.directory_sync,
                                    absorbed);
}

// A seal without rows. The log may still hold records past the manifest's
// absorbed sequence that left no active row behind: deletes whose rows were
// all sealed (their segments and manifest were rewritten with the delete)
// or whose ids were stored nowhere. Their effect is already committed, so
// the manifest takes the log's durable end as its absorbed sequence and the
// log is shortened: a sealed store never holds records left to absorb.
Result<void, StoreError> absorb_log_without_rows(Store& store, StoreFileSystem& fs, uint64_t generation) {
  const uint64_t durable = store.wal_writer->durable_mirror.load(std::memory_order_acquire);
  {
    QE_TRY(StoreSnapshotRef published, store.published_snapshot());
    if (published->absorbed_seq >= durable) return Ok{};
  }
  QE_TRY(Manifest manifest, load_manifest_for_seal(fs, store.path, durable, generation, store.schema));
  manifest.epochs = collect_manifest_epoch_entries(store, manifest.epochs);
  manifest.generation = std::max(manifest.generation, generation);
  manifest.absorbed_seq = durable;
  QE_TRY_VOID(commit_store_manifest(store, manifest));
  QE_TRY_VOID(install_committed_snapshot(store, fs, 1));
  return retire_absorbed_log(store, fs, durable);
}

Result<uint64_t, StoreError> seal_under_store_locks(Store& store, const CancelStateRef& cancel, StoreFileSystem& fs,
                                                    const ActiveSegmentRef& active, uint64_t generation,
                                                    SealProgress& progress) {
  // 6. No rows: the generation stays; only a log tail without rows is
  //    absorbed.
  if (active->row_count() == 0) {
    QE_TRY_VOID(absorb_log_without_rows(store, fs, generation));
    return generation;
  }

  // 7. The commit generation and the absorbed sequence.
  if (generation == std::numeric_limits<uint64_t>::max())
    return Err(StoreError::unit(StoreError::Variant::GenerationOverflow));
  const uint64_t next_generation = generation + 1;
  WalWriter& writer = *store.wal_writer;
  const uint64_t absorbed = writer.durable_mirror.load(std::memory_order_acquire);

  // 8. The committed manifest.
  QE_TRY(Manifest manifest, load_manifest_for_seal(fs, store.path, absorbed, generation, store.schema));

  // 9 - 11. Columns, alive rows, time bounds, dimension.
  QE_TRY(SealInputs inputs, build_seal_inputs(*active, manifest.schema, cancel));

  // 12. The parts, gathered chunk by chunk into the contiguous form the
  //     segment file is encoded from. Rows with text are indexed with the
  //     store's tokenizer into the segment's Postings region.
  const SegmentId id = make_sealed_segment_id(next_generation, absorbed);
  progress.segment_id = id;
  static_assert(sizeof(Bit4Factors) == sizeof(Bit4FactorWords));
  SealedColumns gathered = gather_sealed_columns(*active);
  SegmentParts parts;
  parts.id = id;
  parts.columns = inputs.columns;
  parts.alive = inputs.alive;
  parts.factors = std::span<const Bit4FactorWords>(reinterpret_cast<const Bit4FactorWords*>(gathered.factors.data()),
                                                   gathered.factors.size());
  parts.codes = ByteView(gathered.codes.data(), gathered.codes.size());
  parts.rescore = std::span<const float>(gathered.vectors.data(), gathered.vectors.size());
  parts.dims = inputs.dims;
  parts.scheme = static_cast<uint16_t>(QuantizationScheme::Bit4);
  SegmentTextParts text;
  text.document_versions = SegmentTextParts::Versions{std::span<const DocId>(gathered.ids),
                                                      std::span<const uint64_t>(gathered.revisions)};
  if (gathered.has_text)
    text.stored_text = SegmentTextParts::Text{std::span<const uint8_t>(gathered.text_present),
                                              std::span<const uint64_t>(gathered.text_ends),
                                              ByteView(gathered.text_bytes.data(), gathered.text_bytes.size())};
  Bytes postings;
  if (gathered.has_text) {
    QE_TRY(postings, encode_active_lexical_region(*active, active_tokenizer(store.tokenizer ? &*store.tokenizer
                                                                                           : nullptr)));
    text.lexical_region = ByteView(postings);
  }
  if (!gathered.metadata_bytes.empty())
    text.stored_metadata = SegmentTextParts::Metadata{
        std::span<const uint64_t>(gathered.metadata_ends),
        ByteView(gathered.metadata_bytes.data(), gathered.metadata_bytes.size())};

  // 13. The segment file.
  auto written = write_segment_file(fs, store.path, parts, text, store.file_sync, store.directory_sync);
  if (!written.ok()) {
    // The write's own failure is the one to report; files a failed removal
    // leaves behind go with the orphan sweep of the next writable open.
    (void)remove_failed_seal_files(fs, store.path, id, store.directory_sync);
    return Err(StoreError::segment(written.error()));
  }
  SegmentMeta meta = std::move(written).value();

  // 14. The last cancellation point.
  if (is_cancelled(cancel)) {
    QE_TRY_VOID(remove_failed_seal_files(fs, store.path, id, store.directory_sync));
    return Err(seal_cancelled());
  }

  // 15. The manifest: its rename is the commit point.
  meta.epoch_id = manifest.published_alias ? std::optional<uint64_t>(manifest.published_alias->embedding)
                                           : std::nullopt;
  meta.clustering_key_range = inputs.bounds;
  manifest.segments.push_back(meta);
  manifest.epochs = collect_manifest_epoch_entries(store, manifest.epochs);
  manifest.generation = next_generation;
  manifest.absorbed_seq = absorbed;
  auto committed = write_manifest_file(fs, store.path, manifest, store.file_sync, store.directory_sync);
  if (!committed.ok()) {
    if (manifest_replaced_before_failure(committed.error(), store.path)) {
      // The new manifest is in place (only the directory sync failed) and
      // names the segment that memory does not list yet.
      mark_store_reopen_required(store);
    } else {
      // The old manifest is in force: the segment file is nobody's, and on a
      // full disk its space is wanted back. A removal that fails too leaves
      // it to the orphan sweep of the next writable open.
      (void)remove_failed_seal_files(fs, store.path, id, store.directory_sync);
    }
    return Err(StoreError::manifest(committed.error()));
  }

  progress.committed = true;

  // 16, 17. The new snapshot. From here on the manifest lists the segment:
  //         a failure to install it leaves memory behind the disk, and a
  //         later seal would write the same rows again, so the store must be
  //         reopened first.
  QE_TRY_VOID(install_committed_snapshot(store, fs, 1));

  // 18. An empty active segment with the commit generation.
  store.active = new_empty_active_segment();
  store.active_generation = next_generation;

  // 19. The log keeps only what the manifest has not absorbed.
  QE_TRY_VOID(retire_absorbed_log(store, fs, absorbed));
  return next_generation;
}

}  // namespace

}  // namespace qe
