// The checks that make a committed namespace transaction trustworthy in one
// participant: its staged manifest carries the bound digest and generation,
// and "wal.qe" (which must scan clean) holds the whole prepared range, one
// transaction-bound record per sequence, each with the binding and its
// position in the range. Verification writes nothing.
#pragma once

#include <functional>
#include <string_view>

#include "manifest/manifest.h"
#include "namespace/staged_decision.h"
#include "segment/file_system.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/transaction_binding.h"
#include "wal/wal_read.h"

namespace qe {

[[nodiscard]] Result<Manifest, StoreError> verify_staged_manifest(StoreFileSystem& fs, std::string_view store_directory,
                                                                 const StagedParticipant& entry);

[[nodiscard]] Result<Manifest, StoreError> verify_committed_prepared_range(StoreFileSystem& fs,
                                                                          std::string_view store_directory,
                                                                          const StagedParticipant& entry);

// "wal.qe" of the store, which must scan clean to its end.
[[nodiscard]] Result<LoadedWal, StoreError> read_clean_store_log(StoreFileSystem& fs,
                                                                 std::string_view store_directory);

// Decodes every record of `log` whose sequence lies in the binding's range,
// in log order, calling `visit` with its position in the range; a frame or
// body that does not decode fails with Io(`error_path`, its text).
[[nodiscard]] Result<void, StoreError> visit_prepared_records(
    const LoadedWal& log, const TransactionBinding& binding, std::string_view error_path,
    const std::function<Result<void, StoreError>(uint64_t position, const RetainedWalRecord& record,
                                                 BoundWalRecord bound)>& visit);

}  // namespace qe
