/*
 * Turns the committed manifest of a store directory into an in-memory snapshot. An open can first
 * compare the stored epoch with its options, then load: a staged manifest of a namespace
 * transaction is preferred over the manifest file, either one is checked against the durable end
 * of the log, and the segments are mapped last. A store without a manifest gets an empty snapshot.
 * Schema reconciliation works on the finished snapshot, since it compares the request with the
 * schema stored there.
 */
#include "store/store_snapshot.h"

#include "manifest/manifest_codec.h"
#include "manifest/manifest_error.h"
#include "manifest/manifest_file.h"
#include "segment/segment_reader.h"
#include "store/namespace_seams.h"
#include "store/store_epoch.h"
#include "store/wal_replay.h"
#include "wal/wal_errors.h"
#include "wal/wal_read.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

// A directory entry with this prefix means that a manifest was accepted here, so its presence
// without a manifest file is treated as lost data, not as a new store.
constexpr std::string_view kAcceptedMarkPrefix = ".qe-accepted-";

// Accepts both a bare name and a path: "a/b" gives "b", and "b" stays "b". The result is a view
// into the argument and must not outlive it.
std::string_view entry_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

StoreError epoch_mismatch(EpochIdentity expected, EpochIdentity declared) {
  return StoreError::epoch_mismatch(EpochIdentityMismatch(expected, declared));
}

// The log's durable end as the manifest check needs it: 0 without a log or
// with an empty one; refuses a log whose scan did not end clean.
Result<uint64_t, StoreError> durable_log_end(StoreFileSystem& fs, std::string_view store_directory) {
  const std::string wal_path = join_store_path(store_directory, kWalFileName);
  auto loaded = read_and_scan_wal_file(fs, wal_path);
  if (!loaded.ok()) return Err(StoreError::wal(loaded.error()));
  const LoadedWal& wal = loaded.value();
  if (wal.status.end == WalScanEnd::Missing) return uint64_t{0};
  if (wal.status.end == WalScanEnd::Clean) return wal.last_sequence;
  // A zero-byte log (created, nothing written yet) holds nothing.
  auto length = fs.file_len(wal_path);
  // A failed length query is not reported itself; control falls through to the scan's own stop
  // error.
  if (length.ok() && length.value() == 0) return uint64_t{0};
  return Err(wal_scan_stop_error(wal));
}

}  // namespace

// Picks the first registry entry whose identity equals the alias and compares its two descriptors.
// Fields that a case does not set stay 0.
VectorSpaceSummary summarize_vector_space(const std::optional<EpochIdentity>& alias,
                                          const std::vector<EpochRegistryEntry>& epochs) {
  VectorSpaceSummary summary;
  if (!alias) return summary;
  const EpochRegistryEntry* entry = nullptr;
  for (const EpochRegistryEntry& e : epochs)
    if (e.identity == *alias) {
      entry = &e;
      break;
    }
  if (entry == nullptr) {
    summary.kind = 1;
    summary.word_b = alias->embedding;
    summary.word_c = alias->tokenizer;
    summary.word_d = alias->tokenizer;
    return summary;
  }
  const ModelDescriptor& first = entry->declaration.first;
  const ModelDescriptor& second = entry->declaration.second;
  // The two codes are read differently: the first counts as normalized when nonzero, the second
  // only when odd. So codes 2 and 2 disagree, while 0 and 2 agree, as do 1 and 3.
  const bool second_odd = (second.normalization % 2) == 1;
  const bool disagree = first.dimensions != second.dimensions ||
                        (first.normalization != 0 && !second_odd) ||
                        (first.normalization == 0 && second_odd);
  summary.word_c = alias->embedding;
  summary.word_d = alias->tokenizer;
  if (disagree) {
    summary.kind = 2;
    summary.word_a = first.dimensions;
    // Dimensions fill the low 32 bits, with the codes above them from bits 32 and 48. Second
    // dimensions 384 with codes 1 and 0 give 4294967296 + 384 = 4294967680.
    summary.word_b = uint64_t{second.dimensions} | (uint64_t{first.normalization} << 32) |
                     (uint64_t{second.normalization} << 48);
    return summary;
  }
  summary.kind = 3;
  summary.word_a = first.normalization != 0 ? 1 : 0;
  // The shared dimension count, for readers that need the space's width.
  summary.word_b = first.dimensions;
  return summary;
}

// The gate comes first because it is the step that can return an error. The segment list is empty,
// not null, while mapped_charge stays null.
Result<std::shared_ptr<StoreSnapshot>, StoreError> new_empty_store_snapshot(
    std::shared_ptr<MemoryAccountant> accountant) {
  QE_TRY(auto gate, create_snapshot_reader_gate(std::move(accountant)));
  auto snapshot = std::make_shared<StoreSnapshot>();
  snapshot->schema = build_default_schema();
  snapshot->segments = std::make_shared<const SnapshotSegmentList>();
  snapshot->readers_gate = std::move(gate);
  return snapshot;
}

Result<void, StoreError> check_stored_epoch_against_options(const std::optional<EpochIdentity>& stored_alias,
                                                            const OpenOptions& options) {
  // Adopting wins over everything else: a declared epoch is not even compared when this option is
  // set.
  if (options.adopt_stored_epoch) return Ok{};
  if (!options.declared_epoch) {
    if (stored_alias) return Err(StoreError::unit(StoreError::Variant::EpochUndeclared));
    return Ok{};
  }
  const EpochIdentity declared = epoch_identity_of_declaration(*options.declared_epoch);
  // From here the options declare an epoch, so a store without an alias is refused as unstamped
  // instead of taking on the declared one.
  if (!stored_alias) return Err(StoreError::unit(StoreError::Variant::EpochUnstamped));
  if (*stored_alias != declared) return Err(epoch_mismatch(*stored_alias, declared));
  return Ok{};
}

Result<void, StoreError> read_manifest_at_open(StoreFileSystem& fs, std::string_view store_directory,
                                               const OpenOptions& options) {
  const std::string path = join_store_path(store_directory, kManifestFileName);
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) {
    if (bytes.error().kind() == IoErrorKind::NotFound) return Ok{};
    return Err(StoreError::io(path, bytes.error()));
  }
  // Only the payload and its alias are examined here; the comparison with the log's durable end
  // happens later, in load_committed_snapshot.
  auto manifest = decode_manifest_payload(path, bytes.value());
  if (!manifest.ok()) return Err(StoreError::manifest(manifest.error()));
  return check_stored_epoch_against_options(manifest.value().published_alias, options);
}

Result<std::shared_ptr<StoreSnapshot>, StoreError> load_committed_snapshot(
    std::string_view store_directory, const std::shared_ptr<MemoryAccountant>& accountant,
    StoreFileSystem& fs, bool staged_rule) {
  const std::string manifest_path = join_store_path(store_directory, kManifestFileName);
  std::optional<Manifest> staged;
  if (staged_rule) {
    auto length = fs.file_len(manifest_path);
    // Only NotFound triggers the search for accepted marks. Another length failure is passed over
    // here and reported by the second length query below, unless a staged manifest makes that
    // query unnecessary.
    if (!length.ok() && length.error().kind() == IoErrorKind::NotFound) {
      auto entries = fs.list_directory(store_directory);
      if (!entries.ok()) return Err(StoreError::io(std::string(store_directory), entries.error()));
      for (const std::string& entry : entries.value())
        if (entry_name(entry).substr(0, kAcceptedMarkPrefix.size()) == kAcceptedMarkPrefix)
          return Err(StoreError::io(manifest_path, IoError::with_text(IoErrorKind::InvalidData,
                                                                      "missing locally accepted manifest")));
    }
    // A committed namespace transaction that names this store and is not
    // yet accepted here: its verified staged manifest is the committed state.
    const NamespaceOpenSeams namespace_steps = namespace_open_seams();
    // The seam is optional; when it is unset, staged stays empty and the manifest file decides.
    if (namespace_steps.committed_staged_manifest) {
      QE_TRY(staged, namespace_steps.committed_staged_manifest(fs, store_directory));
    }
  }

  Manifest manifest;
  if (staged) {
    // The staged manifest answers to the log like "manifest.qe" does: it
    // cannot have absorbed records the log does not hold.
    QE_TRY(uint64_t durable_end, durable_log_end(fs, store_directory));
    // Equality passes: with a durable end of 10, an absorbed sequence of 10 is accepted and 11 is
    // refused. With no log the end is 0, so only a manifest that absorbed nothing passes.
    if (staged->absorbed_seq > durable_end)
      return Err(StoreError::manifest(ManifestError::ahead_of_log(staged->absorbed_seq, durable_end)));
    manifest = std::move(*staged);
  } else {
    auto length = fs.file_len(manifest_path);
    if (!length.ok()) {
      // A missing manifest means a new store, and the log is not read on this path. Under the
      // staged rule, the scan for accepted marks has already run when the first query found the
      // file missing.
      if (length.error().kind() == IoErrorKind::NotFound) return new_empty_store_snapshot(accountant);
      return Err(StoreError::io(manifest_path, length.error()));
    }
    QE_TRY(uint64_t durable_end, durable_log_end(fs, store_directory));
    auto read = read_manifest_file(fs, manifest_path, durable_end);
    if (!read.ok()) return Err(StoreError::manifest(read.error()));
    manifest = std::move(read).value();
  }

  // The first load of an open checks every listed segment file's header,
  // including entries of other epochs that the mapping leaves out.
  if (staged_rule) {
    for (const SegmentMeta& entry : manifest.segments) {
      const std::string segment_path = join_store_path(store_directory, format_segment_file_name(entry.id));
      auto header = read_segment_header_for_manifest(fs, segment_path, entry);
      if (!header.ok()) return Err(StoreError::segment(header.error()));
    }
  }
  return build_manifest_snapshot(store_directory, accountant, fs, std::move(manifest));
}

Result<std::shared_ptr<StoreSnapshot>, StoreError> build_manifest_snapshot(
    std::string_view store_directory, const std::shared_ptr<MemoryAccountant>& accountant, StoreFileSystem& fs,
    Manifest manifest) {
  // Mapping runs before the snapshot is created, so a segment failure returns without a partly
  // filled one. It also needs the manifest whole, before its registry is moved out below.
  QE_TRY(SnapshotContents contents, map_segment_into_snapshot(fs, store_directory, manifest, accountant));

  auto snapshot = std::make_shared<StoreSnapshot>();
  snapshot->epoch_alias = manifest.published_alias;
  // Must precede the move of manifest.epochs: the summary searches that registry, and an emptied
  // one would turn a known alias into kind 1.
  snapshot->vector_space = summarize_vector_space(manifest.published_alias, manifest.epochs);
  snapshot->schema = std::move(contents.schema);
  snapshot->epochs = std::move(manifest.epochs);
  snapshot->segment_count = contents.segment_count;
  snapshot->segments = std::move(contents.segments);
  snapshot->mapped_charge = std::move(contents.mapped_bytes);
  snapshot->readers_gate = std::move(contents.reader_gate);
  snapshot->generation = contents.generation;
  snapshot->absorbed_seq = contents.absorbed_seq;
  return snapshot;
}

// The changed flag is true only when a writable open adds columns to an existing store; a new
// store reports false even with a requested schema.
Result<ReconciledSchema, StoreError> reconcile_store_schema(bool existing, const StoreSnapshot& snapshot,
                                                            const std::optional<Schema>& requested,
                                                            bool read_only) {
  if (!existing) return ReconciledSchema{requested ? *requested : build_default_schema(), false};
  if (!requested) return ReconciledSchema{snapshot.schema, false};
  auto evolution = check_schema_evolution(snapshot.schema, *requested);
  if (!evolution.ok()) return Err(StoreError::schema_mismatch(*requested, snapshot.schema));
  // A successful check without a value means that the request adds nothing, so the stored schema
  // stands and a read-only open passes too.
  if (!evolution.value()) return ReconciledSchema{snapshot.schema, false};
  // The additions are valid, but a read-only open cannot take them on, so they end in the same
  // error as a conflict.
  if (read_only) return Err(StoreError::schema_mismatch(*requested, snapshot.schema));
  return ReconciledSchema{std::move(*evolution.value()), true};
}

}  // namespace qe
