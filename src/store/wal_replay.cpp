#include "store/wal_replay.h"

#include "wal/wal_errors.h"

namespace qe {

StoreError wal_scan_stop_error(const LoadedWal& wal) {
  if (wal.status.end == WalScanEnd::InvalidHeader && wal.status.header_error)
    return StoreError::wal_recovery(WalRecoveryError::header(*wal.status.header_error));
  auto stop = wal.status.stop();
  if (!stop) return StoreError::wal_recovery(WalRecoveryError::missing());
  return StoreError::wal_recovery(WalRecoveryError::stopped(wal.status.end, *stop));
}

Result<LogReplayOutcome, StoreError> replay_wal_into_active_segment(
    StoreFileSystem& fs, std::string_view wal_path, uint64_t start_generation, uint64_t absorbed_seq,
    const std::shared_ptr<MemoryAccountant>& /*accountant*/, const Schema& /*schema*/,
    const Tokenizer& /*tokenizer*/) {
  LogReplayOutcome outcome;
  outcome.active = new_empty_active_segment();
  outcome.generation = start_generation;

  auto length = fs.file_len(wal_path);
  if (!length.ok()) {
    if (length.error().kind() == IoErrorKind::NotFound) return outcome;
    return Err(StoreError::wal(WalReadError::io(length.error())));
  }
  if (length.value() == 0) return outcome;

  auto loaded = read_and_scan_wal_file(fs, wal_path);
  if (!loaded.ok()) return Err(StoreError::wal(loaded.error()));
  if (loaded.value().status.end != WalScanEnd::Clean) return Err(wal_scan_stop_error(loaded.value()));

  for (const RetainedWalRecord& record : loaded.value().records)
    if (record.sequence > absorbed_seq)
      return Err(StoreError::unsupported_wal_mutation(record.sequence, record.kind));
  outcome.log = std::move(loaded).value();
  return outcome;
}

}  // namespace qe
