/*
 * Checks a store directory from its files alone and collects what is wrong as a list of findings.
 * The manifest is read first, because its state decides the rest: only a decoded manifest lets the
 * listed segments be checked, and the log is judged against the sequence number that the manifest
 * says it has absorbed. Each stage appends to the same report and stops its own deeper checks once
 * an earlier failure would make them meaningless, while later stages still run. The purge intent
 * comes last and depends on none of the others.
 */
#include "store/store_verify.h"

#include <limits>
#include <memory>

#include "fts/lexical_region_support.h"
#include "fts/tokenizer_config.h"
#include "manifest/manifest_codec.h"
#include "segment/query_caches.h"
#include "sys/segment_id.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"
#include "store/store_epoch.h"
#include "store/wal_replay.h"
#include "sys/bytes.h"
#include "sys/checksum.h"
#include "sys/memory.h"
#include "store/purge_intent.h"
#include "sys/utf8_check.h"
#include "wal/wal_read.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

constexpr std::string_view kManifestName = "manifest.qe";
constexpr std::string_view kWalName = "wal.qe";
constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".qseg";
constexpr uint16_t kVectorSpaceRegionKind = 4096;

std::string num(uint64_t v) { return std::to_string(v); }

std::string_view entry_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Looks only at the last path component and does not parse the id between prefix and suffix, so
// "segment-.qseg" counts as a segment file too.
bool names_segment_file(std::string_view path) {
  const std::string_view name = entry_name(path);
  if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()))) return false;
  return name.size() >= kSegmentPrefix.size() + kSegmentSuffix.size() && name.starts_with(kSegmentPrefix) &&
         name.ends_with(kSegmentSuffix);
}

// Compares the manifest's record of a segment with the one from the file's own header. All five
// fields must agree, so a file with the right id but a different row count is still a mismatch.
bool segment_meta_matches(const SegmentMeta& entry, const SegmentMeta& found) {
  return entry.id == found.id && entry.row_count == found.row_count && entry.scheme == found.scheme &&
         entry.dims == found.dims && entry.file_size == found.file_size;
}

// Steps c to f for one opened segment; pushes at most one finding apart from
// the per-region checksum findings.
void verify_opened_segment(SealedSegment& segment, const SegmentMeta& entry, const Manifest& manifest,
                           const std::string& name, std::vector<VerifyFinding>& findings) {
  // Must come before the region readers below: they are handed only the segment, so this is where
  // the manifest's schema reaches them.
  segment.schema = std::make_shared<const Schema>(manifest.schema);
  if (!segment_meta_matches(entry, segment.meta)) {
    push_verify_finding(findings, VerifyFindingKind::SegmentMetadataMismatch, name, std::nullopt,
                        "manifest records " + format_segment_meta_debug(entry) + ", segment header records " +
                            format_segment_meta_debug(segment.meta));
    return;
  }

  // The loop goes on after a bad region, so two damaged regions give two findings, each with its
  // own offset. The flag then ends the checks, and no region body is decoded from bytes whose
  // checksum failed.
  bool region_failed = false;
  for (const RegionEntry& region : segment.regions()) {
    auto checked = verify_region_checksum(segment, region.kind);
    if (!checked.ok()) {
      region_failed = true;
      push_verify_finding(findings, VerifyFindingKind::RegionChecksum, name, region.offset,
                          verify_region_label(region.kind) + ": " + checked.error().message());
    }
  }
  if (region_failed) return;

  // The regions have passed by now; what this adds is the hash over the whole file, which also
  // covers bytes that belong to no region.
  if (auto whole = verify_segment_trailer_and_regions(segment); !whole.ok()) {
    push_verify_finding(findings, VerifyFindingKind::SegmentUnreadable, name, std::nullopt, whole.error().message());
    return;
  }

  // Returns void, so each line below can report its error and leave the function in one statement.
  // The first body that fails to decode is therefore the only one reported for this segment.
  auto content_invalid = [&](const SegmentError& error) {
    push_verify_finding(findings, VerifyFindingKind::SegmentContentInvalid, name, std::nullopt, error.message());
  };
  if (auto r = read_columns_region(segment); !r.ok()) return content_invalid(r.error());
  if (auto r = read_alive_region(segment); !r.ok()) return content_invalid(r.error());
  if (auto r = read_postings_region(segment); !r.ok()) return content_invalid(r.error());
  if (auto r = read_stored_text_region(segment.image()); !r.ok()) return content_invalid(r.error());
  if (auto r = read_stored_metadata_region(segment.image()); !r.ok()) return content_invalid(r.error());
  // The graph is optional: a segment whose header has no such entry is valid and is not read for
  // one.
  if (find_region_entry(segment.header(), RegionKind::GraphNodeBlocks) != nullptr) {
    if (auto r = read_graph_region(segment); !r.ok()) return content_invalid(r.error());
  }
}

void verify_segments(StoreFileSystem& fs, std::string_view store_path, const Manifest& manifest,
                     VerifyReport& report) {
  for (const SegmentMeta& entry : manifest.segments) {
    // Counted before the file is opened, so missing and unreadable segments are included. The
    // counter stays at its maximum instead of wrapping to 0.
    if (report.segments_examined != std::numeric_limits<uint64_t>::max()) ++report.segments_examined;
    const std::string name = format_segment_file_name(entry.id);
    auto opened = open_segment_file(fs, join_store_path(store_path, name), entry.id);
    if (!opened.ok()) {
      const SegmentError& error = opened.error();
      // Only an Io error can carry an operating-system cause. The pointer stays null for other
      // errors and for causes of another type, so "not found" is reported only when the cause says
      // so; other Io errors become FileIo and format errors SegmentUnreadable.
      const auto* io = error.is<SegmentError::Io>() ? dynamic_cast<const IoError*>(error.cause()) : nullptr;
      if (io != nullptr && io->kind() == IoErrorKind::NotFound) {
        push_verify_finding(report.findings, VerifyFindingKind::SegmentMissing, name, std::nullopt,
                            "the manifest references segment " + entry.id.hex() + " with " +
                                num(entry.row_count) + " rows");
      } else if (error.is<SegmentError::Io>()) {
        push_verify_finding(report.findings, VerifyFindingKind::FileIo, name, std::nullopt,
                            error.cause() ? error.cause()->message() : error.message());
      } else {
        push_verify_finding(report.findings, VerifyFindingKind::SegmentUnreadable, name, std::nullopt,
                            error.message());
      }
      // One bad segment does not end the loop; the remaining manifest entries are still examined.
      continue;
    }
    // The segment is unmapped and closed when `opened` goes.
    verify_opened_segment(*opened.value(), entry, manifest, name, report.findings);
  }
}

// Missing and Unusable are kept apart because they allow different conclusions. Without a manifest
// the log has to hold the whole history from sequence 1; with one that cannot be read or decoded,
// nothing can be said about what the log should cover.
enum class ManifestState : uint8_t { Missing, Unusable, Present };

// Steps 5 and 6: the log, its coverage by the manifest and the replay.
Result<void, StorePathError> verify_log(StoreFileSystem& fs, std::string_view store_path, ManifestState state,
                                        const Manifest& manifest, bool segment_files_present,
                                        VerifyReport& report) {
  const std::string wal_path = join_store_path(store_path, kWalName);
  // Null for both Missing and Unusable, so every test on m below applies to a decoded manifest
  // only.
  const Manifest* m = state == ManifestState::Present ? &manifest : nullptr;

  auto length = fs.file_len(wal_path);
  // A log of zero length is treated exactly like one that does not exist.
  const bool absent = (!length.ok() && length.error().kind() == IoErrorKind::NotFound) ||
                      (length.ok() && length.value() == 0);
  if (absent) {
    // A manifest that absorbed nothing needs no log. With absorbed_seq 7 the log should exist, so
    // its absence is a finding.
    if (m && m->absorbed_seq != 0) {
      push_verify_finding(report.findings, VerifyFindingKind::WalMissing, kWalName, std::nullopt,
                          "the manifest covers WAL sequences through " + num(m->absorbed_seq));
    } else if (state == ManifestState::Missing && segment_files_present) {
      // Reached only without a manifest. A directory with neither segment files nor a log gives no
      // finding here and counts as an empty store.
      push_verify_finding(report.findings, VerifyFindingKind::StoreConsistency, kManifestName, std::nullopt,
                          "segment files exist but neither a manifest nor a WAL holds their rows");
    }
    return Ok{};
  }
  if (!length.ok()) {
    push_verify_finding(report.findings, VerifyFindingKind::FileIo, kWalName, std::nullopt, length.error().message());
    return Ok{};
  }

  auto loaded = read_and_scan_wal_file(fs, wal_path);
  if (!loaded.ok()) {
    const WalReadError& error = loaded.error();
    // A failure to read the file is told apart from content that cannot be understood; the latter
    // is placed at position 0.
    if (const auto* io = error.as<WalReadError::Io>())
      push_verify_finding(report.findings, VerifyFindingKind::FileIo, kWalName, std::nullopt, io->error.message());
    else
      push_verify_finding(report.findings, VerifyFindingKind::WalUnreadable, kWalName, 0, error.message());
    return Ok{};
  }
  const LoadedWal& wal = loaded.value();
  // Set before the scan's end is judged, so a log that breaks off still reports how many records
  // were accepted before the break.
  report.wal_records_accepted = wal.records.size();
  if (wal.status.end == WalScanEnd::InvalidHeader) {
    push_verify_finding(report.findings, VerifyFindingKind::WalUnreadable, kWalName, 0,
                        wal.status.header_error ? wal.status.header_error->message() : "invalid WAL header");
    return Ok{};
  }
  // A scan that stopped early leaves the true last sequence unknown, so the coverage tests and the
  // replay are skipped.
  if (auto stop = wal.status.stop()) {
    push_verify_finding(report.findings, VerifyFindingKind::WalTruncated, kWalName, stop->location,
                        stop->describe());
    return Ok{};
  }

  const uint64_t last = wal.last_sequence;
  // An empty log is given the sequence its next record would have. With last 9 and no records,
  // first is 10, which fits a manifest that absorbed through 9 and passes the gap test below.
  const uint64_t first = wal.records.empty() ? last + 1 : wal.records.front().sequence;
  // With absorbed_seq 12 and a log ending at 9, the manifest claims records the log never held.
  // Equal numbers are fine: everything logged has been absorbed.
  if (m && last < m->absorbed_seq) {
    push_verify_finding(report.findings, VerifyFindingKind::ManifestAheadOfWal, kManifestName, std::nullopt,
                        "the manifest covers WAL sequences through " + num(m->absorbed_seq) +
                            ", the WAL ends at " + num(last));
    return Ok{};
  }
  // With absorbed_seq 5 a log may start at 6 or earlier, since overlap is harmless, but a start at
  // 7 means record 6 is lost. The test for the maximum keeps the + 1 from wrapping to 0, which
  // would report a gap for nearly every log.
  if (m && m->absorbed_seq != std::numeric_limits<uint64_t>::max() && first > m->absorbed_seq + 1) {
    push_verify_finding(report.findings, VerifyFindingKind::StoreConsistency, kManifestName, std::nullopt,
                        "the manifest covers WAL sequences through " + num(m->absorbed_seq) +
                            ", the WAL starts at sequence " + num(first) + "; the records between are missing");
    return Ok{};
  }
  // With no manifest nothing is known to be absorbed, so any start after 1 leaves rows unaccounted
  // for.
  if (state == ManifestState::Missing && first > 1) {
    push_verify_finding(report.findings, VerifyFindingKind::StoreConsistency, kManifestName, std::nullopt,
                        "the WAL starts at sequence " + num(first) +
                            "; earlier sequences were absorbed by a snapshot that is gone");
    return Ok{};
  }
  // The replay needs the manifest's schema and absorbed sequence. The manifest's own problem is
  // already in the report, so no second finding is added.
  if (state == ManifestState::Unusable) return Ok{};

  // The store's tokenizer: the built-in profile the published alias names,
  // else the default. A custom tokenizer (token sequences given at open)
  // cannot be rebuilt from its fingerprint; the replay's checks hold for any
  // tokenizer used for every record alike, so the default serves then.
  // Building a tokenizer cannot fail today, so the VerifyTokenizer error is
  // never produced here.
  TokenizerConfig tokenizer_config = builtin_tokenizer_config(0);
  if (m && m->published_alias) {
    auto resolved = resolve_tokenizer_profile_for_epoch(m->published_alias->tokenizer);
    // A profile that cannot be resolved is not a finding; the default set above stays in use.
    if (resolved.ok()) tokenizer_config = std::move(resolved).value();
  }
  const Tokenizer tokenizer = make_tokenizer(std::move(tokenizer_config));
  const Schema schema = m ? m->schema : build_default_schema();
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  // Without a manifest both numbers are 0 and the default schema is used, so the log is replayed
  // from its beginning. Only success or failure matters here: the rebuilt segment is dropped on
  // return.
  auto replayed = replay_wal_into_active_segment(fs, wal_path, m ? m->generation : 0, m ? m->absorbed_seq : 0,
                                                 accountant, schema, tokenizer);
  if (!replayed.ok()) {
    // The same failure is classed by its likely cause. When segment files show that a manifest
    // once existed, the default schema may simply be the wrong one, so the store is called
    // inconsistent and not the log faulty.
    if (state == ManifestState::Missing && segment_files_present)
      push_verify_finding(report.findings, VerifyFindingKind::StoreConsistency, kManifestName, std::nullopt,
                          "the WAL cannot be replayed without the manifest's schema: " +
                              replayed.error().message());
    else
      push_verify_finding(report.findings, VerifyFindingKind::WalReplayFailed, kWalName, std::nullopt,
                          replayed.error().message());
  }
  return Ok{};
}

void verify_purge_intent(StoreFileSystem& fs, std::string_view store_path, VerifyReport& report) {
  const std::string path = join_store_path(store_path, kPurgeIntentFileName);
  // The length is asked for first to learn whether the file exists. Its absence is the normal case
  // and gives no finding.
  auto length = fs.file_len(path);
  if (!length.ok()) {
    if (length.error().kind() != IoErrorKind::NotFound)
      push_verify_finding(report.findings, VerifyFindingKind::FileIo, kPurgeIntentFileName, std::nullopt,
                          length.error().message());
    return;
  }
  // An operating-system failure while reading the intent (a directory of
  // that name, for example) is a FileIo finding like every other read.
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) {
    push_verify_finding(report.findings, VerifyFindingKind::FileIo, kPurgeIntentFileName, std::nullopt,
                        bytes.error().message());
    return;
  }
  // Only the outcome of decoding is used; the intent itself is neither carried out nor compared
  // with the manifest.
  if (auto checked = decode_purge_intent(path, bytes.value()); !checked.ok())
    push_verify_finding(report.findings, VerifyFindingKind::PurgeIntentInvalid, kPurgeIntentFileName, std::nullopt,
                        checked.error().message());
}

}  // namespace

const char* verify_finding_kind_name(VerifyFindingKind kind) {
  // There is no default label, so a compiler can warn when a new kind is left out. A value outside
  // the enumeration falls through to "Unknown".
  switch (kind) {
    case VerifyFindingKind::StoreConsistency: return "StoreConsistency";
    case VerifyFindingKind::ManifestInvalid: return "ManifestInvalid";
    case VerifyFindingKind::ManifestAheadOfWal: return "ManifestAheadOfWal";
    case VerifyFindingKind::SegmentMissing: return "SegmentMissing";
    case VerifyFindingKind::SegmentUnreadable: return "SegmentUnreadable";
    case VerifyFindingKind::SegmentMetadataMismatch: return "SegmentMetadataMismatch";
    case VerifyFindingKind::RegionChecksum: return "RegionChecksum";
    case VerifyFindingKind::SegmentContentInvalid: return "SegmentContentInvalid";
    case VerifyFindingKind::WalMissing: return "WalMissing";
    case VerifyFindingKind::WalUnreadable: return "WalUnreadable";
    case VerifyFindingKind::WalTruncated: return "WalTruncated";
    case VerifyFindingKind::WalReplayFailed: return "WalReplayFailed";
    case VerifyFindingKind::FileIo: return "FileIo";
    case VerifyFindingKind::PurgeIntentInvalid: return "PurgeIntentInvalid";
  }
  return "Unknown";
}

void push_verify_finding(std::vector<VerifyFinding>& findings, VerifyFindingKind kind, std::string_view file,
                         std::optional<uint64_t> position, std::string message) {
  findings.push_back(VerifyFinding{kind, std::string(file), position, std::move(message)});
}

std::string verify_region_label(RegionKind kind) {
  const uint16_t n = region_kind_number(kind);
  // Numbers outside the named ranges still get a label, for example "region 15", so a finding can
  // be written for a kind this code does not know.
  if (n >= 1 && n <= 14) return region_kind_name(kind);
  if (n == kVectorSpaceRegionKind) return "VectorSpaceN";
  return "region " + num(n);
}

Result<void, SegmentError> verify_segment_trailer_and_regions(const SealedSegment& segment) {
  const ByteView file = segment.bytes();
  for (const RegionEntry& entry : segment.regions()) {
    // The range is checked before hashing, since offset and length come from the file and could
    // point past its end.
    QE_TRY(ByteView region, check_region_range(file, entry));
    const uint64_t computed = xxh3_64(region);
    if (computed != entry.checksum)
      return Err(SegmentError::format(
          FormatError("segment:" + segment.meta.id.hex() + ":region-" + num(region_kind_number(entry.kind)),
                      FormatCheck::BlockChecksum,
                      "expected " + format_checksum(entry.checksum) + ", computed " + format_checksum(computed))));
  }
  const std::string artifact = "segment: " + segment.meta.id.hex();
  // Must precede the subtraction below: for a file shorter than the trailer the unsigned
  // difference would wrap to a huge offset.
  if (file.size() < kSegmentTrailerLen)
    return Err(SegmentError::format(FormatError(artifact, FormatCheck::Length, "missing file trailer")));
  const uint64_t body = file.size() - kSegmentTrailerLen;
  const uint64_t stored = load_u64(file.data() + body);
  // The hash covers every byte before the trailer and leaves out the trailer itself, which holds
  // the stored value.
  const uint64_t computed = xxh3_64(file.subspan(0, body));
  if (computed != stored)
    return Err(SegmentError::format(FormatError(
        artifact, FormatCheck::FileChecksum,
        "expected " + format_checksum(stored) + ", computed " + format_checksum(computed))));
  return Ok{};
}

Result<VerifyReport, StorePathError> verify_store(StoreFileSystem& fs, std::string_view store_path) {
  // Verification needs no open store, so the lexical codec that decodes the
  // segments' Postings regions may not be installed yet in this process.
  install_lexical_region_support();
  const std::string path(store_path);
  // Three outcomes end the call here: not found, another system error, and a path that exists but
  // is not a directory. From the listing onwards, file problems become findings instead.
  auto is_directory = fs.ensure_directory(store_path, false);
  if (!is_directory.ok()) {
    if (is_directory.error().kind() == IoErrorKind::NotFound) return Err(StorePathError::missing(path));
    return Err(StorePathError::io(path, std::make_shared<IoError>(is_directory.error())));
  }
  if (!is_directory.value()) return Err(StorePathError::not_directory(path));

  auto entries = fs.list_directory(store_path);
  if (!entries.ok()) return Err(StorePathError::io(path, std::make_shared<IoError>(entries.error())));
  // One matching name is enough. The flag later separates an empty store from one that has lost
  // its manifest, and it is collected whether or not the manifest lists those files.
  bool segment_files_present = false;
  for (const std::string& entry : entries.value()) segment_files_present |= names_segment_file(entry);

  VerifyReport report;
  ManifestState state = ManifestState::Missing;
  Manifest manifest;
  auto manifest_bytes = fs.read_file(join_store_path(store_path, kManifestName));
  if (!manifest_bytes.ok()) {
    // A manifest that is not found leaves the state at Missing without a finding, because a store
    // whose log still starts at sequence 1 is complete without one.
    if (manifest_bytes.error().kind() != IoErrorKind::NotFound) {
      state = ManifestState::Unusable;
      push_verify_finding(report.findings, VerifyFindingKind::FileIo, kManifestName, std::nullopt,
                          manifest_bytes.error().message());
    }
  } else {
    auto decoded = decode_manifest_payload(kManifestName, manifest_bytes.value());
    if (!decoded.ok()) {
      state = ManifestState::Unusable;
      push_verify_finding(report.findings, VerifyFindingKind::ManifestInvalid, kManifestName, std::nullopt,
                          decoded.error().message());
    } else {
      state = ManifestState::Present;
      // The manifest is filled only in this branch. In the other states it stays
      // default-constructed, and the log check is told by the state not to look at it.
      manifest = std::move(decoded).value();
      report.manifest_generation = manifest.generation;
    }
  }

  // Without a decoded manifest there is no list to check, so segments_examined stays 0 even when
  // segment files are present.
  if (state == ManifestState::Present) verify_segments(fs, store_path, manifest, report);
  QE_TRY_VOID(verify_log(fs, store_path, state, manifest, segment_files_present, report));
  verify_purge_intent(fs, store_path, report);
  return report;
}

}  // namespace qe
