// Recovery of "wal.qe" at open: the repair of a torn tail, and the collection
// of the records after a sequence as decoded mutations in log order (open-time
// replay and the purge rewrite), with batches and namespace-transaction groups
// assembled so that only complete ones are applied.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "segment/file_system.h"
#include "sys/io_error.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"
#include "wal/transaction_binding.h"
#include "wal/wal_payload.h"

namespace qe {

// A torn record is cut away only when its framed length is at most this.
inline constexpr uint64_t kWalRepairBound = uint64_t{16} << 20;

// StoreError Io {path, source}: the one way a failure here names a file.
[[nodiscard]] StoreError make_store_io_error_for_path(std::string_view path, const IoError& error);

// Cuts a torn tail off "wal.qe" in `store_directory` through a temporary file
// that is written, synced, read back and renamed into place. Answers whether
// it repaired. A failed copy removes the temporary file; when it failed for
// lack of space or descriptors the log is truncated to its last whole frame
// in place and synced instead. Only a last frame that lacks bytes of its header, or lacks
// bytes of a body of at most 16 MiB, is cut, and a log that holds only the
// first bytes of a new log's header is cut to empty; every other damage is left for
// replay to report. A frame cut short while an intact frame with the next
// sequence still follows it is damage in the middle of the log (a corrupted
// length field), never a torn tail: it fails with WalRecovery and the file is
// left untouched.
[[nodiscard]] Result<bool, StoreError> check_and_repair_wal_file(StoreFileSystem& fs,
                                                                 std::string_view store_directory,
                                                                 SyncMode file_sync,
                                                                 SyncMode directory_sync);

// The offset of the first intact frame (checksum verified) at or after
// `from` whose sequence lies in [lowest, highest], if any.
[[nodiscard]] std::optional<uint64_t> find_intact_wal_frame(ByteView file, uint64_t from,
                                                            uint64_t lowest, uint64_t highest);

// One collected entry: the frame kind of a plain record, 8 for a batch member,
// the inner kind for a member of a transaction group.
struct SequencedWalMutation {
  uint64_t seq = 0;
  uint16_t kind = 0;
  WalMutation mutation;
};

// Transactions that namespace recovery found committed, by transaction id.
using CommittedTransactions = std::map<unsigned __int128, TransactionBinding>;

// Decodes the records with sequence above `after`, in input order. Batches
// are applied only when complete; transaction groups only when complete and
// committed with an equal binding. Fails with WalRecord (a record that does
// not decode) or WalMutation (a payload, a binding or a batch that is wrong,
// or a committed group cut off).
[[nodiscard]] Result<std::vector<SequencedWalMutation>, StoreError> collect_wal_mutations_after(
    std::span<const RetainedWalRecord> records, uint64_t after,
    const CommittedTransactions& committed);

}  // namespace qe
