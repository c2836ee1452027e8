/*
 * Compares the manifest's absorbed sequence with the log's start and reports a hole between them
 * as a typed cause that can be recognised later.
 */
#include "store/log_continuity.h"

#include <limits>
#include <memory>

namespace qe {

std::string LogGapError::message() const {
  return "manifest.qe absorbed the log through sequence " + std::to_string(absorbed_) +
         " but wal.qe starts at sequence " + std::to_string(log_start_) + ": the records between are missing";
}

uint64_t first_log_sequence(const LoadedWal& log) {
  return log.records.empty() ? log.next_sequence : log.records.front().sequence;
}

Result<void, StoreError> check_log_continues_manifest(const std::optional<LoadedWal>& log, uint64_t absorbed) {
  // At the maximum, absorbed + 1 would wrap to 0 and a sound log would look like a gap.
  if (!log || absorbed == std::numeric_limits<uint64_t>::max()) return Ok{};
  const uint64_t start = first_log_sequence(*log);
  // Overlap is accepted: absorbed 10 allows a start of 8 or 11, while 12 means 11 is lost.
  if (start <= absorbed + 1) return Ok{};
  return Err(StoreError::manifest(std::make_shared<LogGapError>(absorbed, start)));
}

bool is_log_gap(const StoreError& error) {
  return error.variant() == StoreError::Variant::Manifest && error.source_as<LogGapError>() != nullptr;
}

}  // namespace qe
