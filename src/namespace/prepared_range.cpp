/*
 * Proves that a participant's staged manifest and log match the binding in its decision entry, and
 * returns the decoded manifest. The manifest is checked first, then the log is loaded and its
 * records in the bound range are counted, and last each of them is decoded and compared with the
 * binding. The record walk takes a callback, so other callers can run their own step over the same
 * range.
 */
#include "namespace/prepared_range.h"

#include <limits>

#include "manifest/manifest_codec.h"
#include "namespace/namespace_record.h"
#include "store/wal_replay.h"
#include "sys/checksum.h"
#include "wal/wal_errors.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe {

Result<Manifest, StoreError> verify_staged_manifest(StoreFileSystem& fs, std::string_view store_directory,
                                                    const StagedParticipant& entry) {
  const std::string path = join_store_path(store_directory, entry.staged_manifest_name);
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err(make_namespace_io_error(path, bytes.error()));
  // The digest covers the raw file bytes and is compared before decoding, so a file with other
  // contents is reported as a mismatch and not as a decode error.
  if (xxh3_64(bytes.value()) != entry.binding.staged_manifest_digest)
    return Err(make_namespace_io_error_with_message(path, "staged manifest digest mismatch"));
  auto manifest = decode_manifest_payload(path, bytes.value());
  if (!manifest.ok()) return Err(StoreError::manifest(manifest.error()));
  if (manifest.value().generation != entry.binding.staged_manifest_generation)
    return Err(make_namespace_io_error_with_message(path, "staged generation mismatch"));
  return std::move(manifest).value();
}

Result<LoadedWal, StoreError> read_clean_store_log(StoreFileSystem& fs, std::string_view store_directory) {
  auto loaded = read_and_scan_wal_file(fs, join_store_path(store_directory, kWalFileName));
  if (!loaded.ok()) return Err(StoreError::wal(loaded.error()));
  // Any scan end other than Clean is an error here, so callers do not work from just the readable
  // front part of a log.
  if (loaded.value().status.end != WalScanEnd::Clean) return Err(wal_scan_stop_error(loaded.value()));
  return std::move(loaded).value();
}

Result<void, StoreError> visit_prepared_records(
    const LoadedWal& log, const TransactionBinding& binding, std::string_view error_path,
    const std::function<Result<void, StoreError>(uint64_t, const RetainedWalRecord&, BoundWalRecord)>& visit) {
  // Counts visited records, not log records: with a range of 5 to 7, sequence 5 gets position 0
  // however many records precede it.
  uint64_t position = 0;
  for (const RetainedWalRecord& record : log.records) {
    // Both ends of the range are inclusive.
    if (record.sequence < binding.first_prepared_sequence || record.sequence > binding.last_prepared_sequence)
      continue;
    auto frame = decode_retained_wal_record(record);
    if (!frame.ok()) return Err(make_namespace_io_error_from_error(error_path, frame.error()));
    auto bound = decode_bound_wal_record(frame.value().payload);
    if (!bound.ok()) return Err(make_namespace_io_error_from_error(error_path, bound.error()));
    // An error from the callback ends the walk at once and is passed on unchanged.
    QE_TRY_VOID(visit(position, record, std::move(bound).value()));
    ++position;
  }
  return Ok{};
}

Result<Manifest, StoreError> verify_committed_prepared_range(StoreFileSystem& fs, std::string_view store_directory,
                                                             const StagedParticipant& entry) {
  QE_TRY(Manifest manifest, verify_staged_manifest(fs, store_directory, entry));
  QE_TRY(LoadedWal log, read_clean_store_log(fs, store_directory));
  const std::string staged_path = join_store_path(store_directory, entry.staged_manifest_name);
  const TransactionBinding& binding = entry.binding;

  const uint64_t first = binding.first_prepared_sequence;
  const uint64_t last = binding.last_prepared_sequence;
  // The second test guards the count below: a range from 0 to the largest 64-bit value would make
  // last - first + 1 wrap to 0, which an empty log would match.
  if (last < first || last - first == std::numeric_limits<uint64_t>::max())
    return Err(make_namespace_io_error_with_message(staged_path, "invalid committed prepared range"));
  uint64_t selected = 0;
  for (const RetainedWalRecord& record : log.records)
    if (record.sequence >= first && record.sequence <= last) ++selected;
  // A range of 5 to 7 needs three records. The walk below visits just what the log holds, so
  // without this count a log missing the tail of the range, or all of it, would pass.
  if (selected != last - first + 1)
    return Err(make_namespace_io_error_with_message(staged_path, "committed prepared range incomplete"));

  QE_TRY_VOID(visit_prepared_records(
      log, binding, staged_path,
      [&](uint64_t position, const RetainedWalRecord& record, BoundWalRecord bound) -> Result<void, StoreError> {
        // The member index must equal the position, so sequences 5, 6 and 7 carry 0, 1 and 2; a
        // record out of place or repeated breaks the run.
        if (record.kind != kWalKindTransactionBound || !(bound.binding == binding) || bound.member_index != position)
          return Err(make_namespace_io_error_with_message(staged_path, "committed prepared binding mismatch"));
        return Ok{};
      }));
  return manifest;
}

}  // namespace qe
