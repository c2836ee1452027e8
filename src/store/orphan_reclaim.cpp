/*
 * Deletes files in the store directory that the committed state does not use. The sweep first
 * gathers the segment ids in use from the published snapshot and the manifest, then tests each
 * directory entry by name alone and removes the matches. The id set must be complete before the
 * first removal, because a segment missing from it counts as an orphan. An error ends the sweep at
 * once and its report is lost, though earlier removals stand.
 */
#include "store/orphan_reclaim.h"

#include <algorithm>
#include <array>

#include "manifest/manifest_codec.h"
#include "manifest/manifest_error.h"
#include "manifest/manifest_file.h"
#include "segment/file_system.h"
#include "segment/segment_reader.h"
#include "store/purge_intent.h"
#include "store/store.h"
#include "sys/io_error.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".qseg";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kManifestTemporary = ".manifest.qe.tmp";
constexpr std::string_view kConsolidationCheckpointTemporary = ".consolidate.checkpoint.tmp";
constexpr std::string_view kCheckpointPrefix = ".tier-";
constexpr std::string_view kGraphCheckpointSuffix = ".graph.checkpoint";
constexpr std::string_view kRefineCheckpointSuffix = ".refine.checkpoint";
constexpr size_t kSegmentIdHexDigits = 32;
constexpr std::array<std::string_view, 5> kRefinementPassNames = {
    "renumber", "alpha-reprune", "seed-refit", "neighbor-reorder", "connectivity-repair"};

bool is_segment_file_name(std::string_view name) {
  // The length test keeps prefix and suffix from overlapping, so the subtraction in
  // segment_file_id cannot wrap. The shortest match is the 13-character "segment-.qseg", whose id
  // is empty.
  return name.size() >= kSegmentPrefix.size() + kSegmentSuffix.size() && name.starts_with(kSegmentPrefix) &&
         name.ends_with(kSegmentSuffix);
}

// The id part of "segment-{id}.qseg" (whatever lies between prefix and suffix).
std::string_view segment_file_id(std::string_view name) {
  return name.substr(kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
}

bool is_lower_hex_id(std::string_view text) {
  // Uppercase digits are refused, so a checkpoint name that carries them is not recognised and its
  // file is kept.
  return text.size() == kSegmentIdHexDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The segment id of a checkpoint name (".tmp" already stripped), or empty.
std::string_view checkpoint_segment_id(std::string_view name) {
  if (!name.starts_with(kCheckpointPrefix)) return {};
  std::string_view rest = name.substr(kCheckpointPrefix.size());
  // Guards the substr calls below, which need a full id's worth of characters.
  if (rest.size() < kSegmentIdHexDigits) return {};
  std::string_view id = rest.substr(0, kSegmentIdHexDigits);
  if (!is_lower_hex_id(id)) return {};
  std::string_view tail = rest.substr(kSegmentIdHexDigits);
  if (tail == kGraphCheckpointSuffix) return id;
  for (std::string_view pass : kRefinementPassNames) {
    // The exact length is tested first, which makes tail[0] and both substr calls valid and rules
    // out extra text. For "renumber" the tail must have 1 + 8 + 18 = 27 characters. A pass name
    // outside the list yields no id, so such a file is kept.
    if (tail.size() == 1 + pass.size() + kRefineCheckpointSuffix.size() && tail[0] == '.' &&
        tail.substr(1, pass.size()) == pass && tail.substr(1 + pass.size()) == kRefineCheckpointSuffix)
      return id;
  }
  return {};
}

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

StoreError sweep_io_error(std::string_view path, const IoError& error) {
  return StoreError::manifest(ManifestError::io(std::string(path), error));
}

}  // namespace

bool is_orphan_candidate_name(std::string_view name, const std::unordered_set<std::string>& referenced_ids) {
  if (name.size() < 8) return false;
  if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()))) return false;
  if (name == kManifestTemporary || name == kPurgeIntentTempFileName || name == kWalTempFileName ||
      name == kConsolidationCheckpointTemporary)
    return true;
  if (is_segment_file_name(name)) return !referenced_ids.contains(std::string(segment_file_id(name)));
  // A segment temporary is matched by its shape only: the leading dot and ".tmp" are cut off and
  // the rest must be a segment file name. The referenced ids are not consulted, so it goes even
  // when its segment is live.
  if (name.size() > 1 + kTemporarySuffix.size() && name[0] == '.' && name.ends_with(kTemporarySuffix) &&
      is_segment_file_name(name.substr(1, name.size() - 1 - kTemporarySuffix.size())))
    return true;
  // A checkpoint is resumed from only once renamed into place: its
  // temporary always goes, the checkpoint itself with its segment.
  std::string_view checkpoint = name;
  const bool temporary = checkpoint.ends_with(kTemporarySuffix);
  if (temporary) checkpoint.remove_suffix(kTemporarySuffix.size());
  std::string_view id = checkpoint_segment_id(checkpoint);
  // An empty id means the name is no checkpoint at all; without this test, any unrelated ".tmp"
  // file would be deleted.
  return !id.empty() && (temporary || !referenced_ids.contains(std::string(id)));
}

Result<OrphanSweepReport, StoreError> reclaim_orphan_files(Store& store) {
  // Ids in use, as the hex text that file names carry; both sources below add to it and duplicates
  // collapse.
  std::unordered_set<std::string> referenced;
  {
    // The inner scope releases the snapshot reference before any file is removed.
    QE_TRY(StoreSnapshotRef snapshot, store.published_snapshot());
    if (snapshot->segments)
      for (const auto& segment : snapshot->segments->segments) referenced.insert(segment->meta.id.hex());
  }

  StoreFileSystem& fs = *store.file_system;
  // The snapshot maps only the published epoch's segments; the other epochs'
  // segments are listed in the manifest and are no orphans.
  const std::string manifest_path = join_store_path(store.path, kManifestFileName);
  auto manifest_bytes = fs.read_file(manifest_path);
  // A missing manifest is accepted and leaves just the snapshot's ids. Any other read or decode
  // failure stops here, before a removal, since a partial id set would expose live segments.
  if (manifest_bytes.ok()) {
    auto manifest = decode_manifest_payload(manifest_path, manifest_bytes.value());
    if (!manifest.ok()) return Err(StoreError::manifest(manifest.error()));
    for (const SegmentMeta& segment : manifest.value().segments) referenced.insert(segment.id.hex());
  } else if (manifest_bytes.error().kind() != IoErrorKind::NotFound) {
    return Err(sweep_io_error(manifest_path, manifest_bytes.error()));
  }
  auto listed = fs.list_directory(store.path);
  if (!listed.ok()) return Err(sweep_io_error(store.path, listed.error()));
  std::vector<std::string> entries = std::move(listed).value();
  // Sorting makes the order of removals, and of the paths in the report, independent of the order
  // in which the directory was listed.
  std::sort(entries.begin(), entries.end());

  OrphanSweepReport report;
  for (const std::string& path : entries) {
    if (!is_orphan_candidate_name(last_component(path), referenced)) continue;
    // The length has to be read now, as it can't be asked for once the file is gone.
    auto length = fs.file_len(path);
    if (!length.ok()) return Err(sweep_io_error(path, length.error()));
    auto removed = fs.remove_file(path);
    if (!removed.ok()) return Err(sweep_io_error(path, removed.error()));
    // A successful removal is verified by asking for the length again. Only NotFound counts as
    // removed; a path that still answers is reported separately and adds no bytes.
    auto after = fs.file_len(path);
    if (after.ok()) {
      report.still_present.push_back(path);
      continue;
    }
    if (after.error().kind() != IoErrorKind::NotFound) return Err(sweep_io_error(path, after.error()));
    // Tested before the addition so the total can't wrap. The file is already gone at this point,
    // but the caller gets the error in place of the report.
    if (report.reclaimed_bytes > UINT64_MAX - length.value())
      return Err(sweep_io_error(store.path, IoError::with_text(IoErrorKind::Other,
                                                               "orphan reclaimed-byte count overflow")));
    report.reclaimed_bytes += length.value();
    report.removed.push_back(path);
  }

  if (!report.removed.empty() && store.directory_sync != SyncMode::None) {
    auto synced = sync_directory_with_mode(fs, store.path, store.directory_sync);
    if (!synced.ok()) return Err(sweep_io_error(store.path, synced.error()));
    report.directory_synced = true;
  }
  return report;
}

}  // namespace qe
