// The log must take up where the manifest left off: its first record is at
// most one past the manifest's absorbed sequence. A log that starts later
// (a manifest from before a seal beside the log rewritten after it, or a
// stale manifest restored beside a newer log) has lost the records between,
// and opening would silently drop them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/error.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/wal_read.h"

namespace qe {

// The gap, as the Manifest store error's cause (QE_ERR_CORRUPT).
class LogGapError final : public Error {
 public:
  LogGapError(uint64_t absorbed, uint64_t log_start) : absorbed_(absorbed), log_start_(log_start) {}
  uint64_t absorbed() const { return absorbed_; }
  uint64_t log_start() const { return log_start_; }
  std::string message() const override;

 private:
  uint64_t absorbed_;
  uint64_t log_start_;
};

// The first sequence the log holds or would hold next (its base when it has
// no records).
[[nodiscard]] uint64_t first_log_sequence(const LoadedWal& log);

// Fails with StoreError Manifest wrapping a LogGapError when `log` (none:
// missing or empty) starts past `absorbed` + 1.
[[nodiscard]] Result<void, StoreError> check_log_continues_manifest(const std::optional<LoadedWal>& log,
                                                                    uint64_t absorbed);

// Whether `error` is the failure of check_log_continues_manifest.
[[nodiscard]] bool is_log_gap(const StoreError& error);

}  // namespace qe
