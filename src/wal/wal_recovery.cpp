#include "wal/wal_recovery.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "wal/wal_errors.h"
#include "wal/wal_file_header.h"
#include "wal/wal_frame.h"
#include "wal/wal_scan.h"
#include "wal/wal_writer.h"

namespace qe {

StoreError make_store_io_error_for_path(std::string_view path, const IoError& error) {
  return StoreError::io(std::string(path), std::make_shared<IoError>(error));
}

std::optional<uint64_t> find_intact_wal_frame(ByteView file, uint64_t from, uint64_t lowest,
                                              uint64_t highest) {
  if (file.size() < kWalFrameOverhead) return std::nullopt;
  const uint64_t last_start = file.size() - kWalFrameOverhead;
  for (uint64_t offset = from; offset <= last_start; ++offset) {
    // The sequence field is compared first, so the checksum is computed only
    // at the rare offsets that could hold the frame.
    const uint64_t sequence = load_u64(file.data() + offset + 4);
    if (sequence < lowest || sequence > highest) continue;
    auto frame = decode_wal_frame(file.subspan(offset));
    if (frame.ok()) return offset;
  }
  return std::nullopt;
}

namespace {

// A failure for lack of room or descriptors: the system ran short, the
// bytes involved are fine.
bool is_shortage(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::StorageFull:
    case IoErrorKind::QuotaExceeded:
    case IoErrorKind::OutOfMemory: return true;
    default: break;
  }
  return error.os_code() == EMFILE || error.os_code() == ENFILE;
}

// Cuts the torn tail off the log itself: the prefix stays as it is, and a
// crash leaves either length, both of which recover. Used when the copy
// through the temporary file cannot be made.
Result<bool, StoreError> cut_wal_tail_in_place(StoreFileSystem& fs, const std::string& log_path,
                                               uint64_t location, SyncMode file_sync) {
  auto cut = fs.truncate_file(log_path, location);
  if (!cut.ok()) return Err(make_store_io_error_for_path(log_path, cut.error()));
  auto synced = sync_file_with_mode(fs, log_path, file_sync);
  if (!synced.ok()) return Err(make_store_io_error_for_path(log_path, synced.error()));
  return true;
}

// A new log gets its header with its first records in one append, and an
// append cut short (the disk ran full, the process died) can leave only the
// first bytes of the header a new log starts with. No record can have been
// acknowledged then: the log is as good as empty, and is cut to empty.
bool is_torn_new_log_header(ByteView file, const WalScanStatus& status) {
  if (status.end != WalScanEnd::InvalidHeader || !status.header_error ||
      !status.header_error->is<WalFileHeaderError::Truncated>())
    return false;
  const auto header = encode_wal_file_header(1);
  // An empty log is whole already.
  return !file.empty() && file.size() < header.size() && std::equal(file.begin(), file.end(), header.begin());
}

// Whether the scan's end is a torn tail that may be cut.
bool is_repairable_tail(const WalScanStatus& status) {
  if (status.later_frame_decodes) return false;
  if (status.end == WalScanEnd::HeaderTruncated) return true;
  return status.end == WalScanEnd::BodyTruncated && status.framed_length <= kWalRepairBound;
}

}  // namespace

Result<bool, StoreError> check_and_repair_wal_file(StoreFileSystem& fs,
                                                   std::string_view store_directory,
                                                   SyncMode file_sync, SyncMode directory_sync) {
  const std::string log_path = join_store_path(store_directory, kWalFileName);
  const std::string temp_path = join_store_path(store_directory, kWalTempFileName);

  auto length = fs.file_len(log_path);
  if (!length.ok()) {
    if (length.error().kind() == IoErrorKind::NotFound) return false;
    return Err(make_store_io_error_for_path(log_path, length.error()));
  }
  auto read = fs.read_file(log_path);
  if (!read.ok()) return Err(make_store_io_error_for_path(log_path, read.error()));
  const Bytes file = std::move(read).value();
  // The file changed between the two calls: not ours to judge now.
  if (file.size() != length.value()) return false;

  const WalScan scan = scan_wal_frames(file);
  const bool torn_header = is_torn_new_log_header(file, scan.status);
  if (!torn_header && !is_repairable_tail(scan.status)) return false;
  const uint64_t location = torn_header ? 0 : scan.status.location;

  // A body cut short by a length field that points past the end of the file
  // looks like a torn tail. If an intact frame carrying the torn frame's
  // sequence or its successor lies behind it, the log goes on: the length was
  // damaged in the middle of the log, and cutting would silently drop every
  // later record.
  if (scan.status.end == WalScanEnd::BodyTruncated) {
    const uint64_t expected =
        scan.frames.empty() ? scan.base_sequence : scan.frames.back().sequence + 1;
    const uint64_t successor = expected == std::numeric_limits<uint64_t>::max() ? expected : expected + 1;
    if (find_intact_wal_frame(file, location + 1, expected, successor)) {
      auto stop = scan.status.stop();
      return Err(StoreError::wal_recovery(
          std::make_shared<WalRecoveryError>(WalRecoveryError::stopped(scan.status.end, *stop))));
    }
  }

  // The copy through the temporary file needs room for a second log. A
  // failed copy removes its temporary file (it would hold the room that was
  // freed), and a copy that failed for lack of room or descriptors cuts the
  // tail in place instead.
  const ByteView prefix(file.data(), location);
  auto copy_failed = [&](std::string_view path, const IoError& error) -> Result<bool, StoreError> {
    (void)fs.remove_file(temp_path);
    if (is_shortage(error)) return cut_wal_tail_in_place(fs, log_path, location, file_sync);
    return Err(make_store_io_error_for_path(path, error));
  };
  auto written = fs.write_file(temp_path, prefix);
  if (!written.ok()) return copy_failed(temp_path, written.error());
  auto synced = sync_file_with_mode(fs, temp_path, file_sync);
  if (!synced.ok()) return copy_failed(temp_path, synced.error());

  auto back = fs.read_file(temp_path);
  if (!back.ok()) return copy_failed(temp_path, back.error());
  if (!std::equal(back.value().begin(), back.value().end(), prefix.begin(), prefix.end())) {
    (void)fs.remove_file(temp_path);
    return false;
  }

  auto renamed = fs.rename(temp_path, log_path);
  if (!renamed.ok()) {
    (void)fs.remove_file(temp_path);
    return Err(make_store_io_error_for_path(log_path, renamed.error()));
  }
  auto dir_synced = sync_directory_with_mode(fs, store_directory, directory_sync);
  if (!dir_synced.ok()) return Err(make_store_io_error_for_path(store_directory, dir_synced.error()));
  return true;
}

// ---- collection ----

namespace {

StoreError mutation_error(uint64_t seq, uint16_t op, WalMutationError error) {
  return StoreError::wal_mutation(seq, op, std::make_shared<WalMutationError>(std::move(error)));
}

StoreError binding_error(uint64_t seq, uint16_t op) {
  return mutation_error(seq, op, WalMutationError::transaction_binding());
}

struct PendingBatch {
  bool open = false;
  uint32_t count = 0;
  std::vector<SequencedWalMutation> members;

  void drop() {
    open = false;
    count = 0;
    members.clear();
  }
};

struct PendingTransaction {
  bool open = false;
  bool committed = false;
  uint64_t first_seq = 0;
  TransactionBinding binding;
  std::vector<SequencedWalMutation> members;

  void drop() {
    open = false;
    committed = false;
    members.clear();
  }
};

class Collector {
 public:
  Collector(uint64_t after, const CommittedTransactions& committed)
      : after_(after), committed_(committed) {}

  Result<void, StoreError> add(const RetainedWalRecord& record) {
    const uint64_t seq = record.sequence;
    if (seq <= after_) return Ok{};
    auto frame = decode_retained_wal_record(record);
    if (!frame.ok())
      return Err(StoreError::wal_record(
          seq, std::make_shared<VisibleWalError>(std::move(frame).error())));
    const ByteView payload = frame.value().payload;
    if (record.kind == kWalKindTransactionBound) return add_bound(seq, payload);
    return add_plain(seq, record.kind, payload);
  }

  Result<std::vector<SequencedWalMutation>, StoreError> finish() {
    if (transaction_.open && transaction_.committed)
      return Err(binding_error(transaction_.first_seq, kWalKindTransactionBound));
    return std::move(out_);
  }

 private:
  Result<void, StoreError> add_bound(uint64_t seq, ByteView payload) {
    constexpr uint16_t op = kWalKindTransactionBound;
    batch_.drop();
    auto decoded = decode_bound_wal_record(payload);
    if (!decoded.ok()) return Err(mutation_error(seq, op, std::move(decoded).error()));
    BoundWalRecord& bound = decoded.value();
    const TransactionBinding& binding = bound.binding;

    uint64_t position = 0;
    if (__builtin_add_overflow(binding.first_prepared_sequence, uint64_t{bound.member_index},
                               &position) ||
        position != seq)
      return Err(binding_error(seq, op));

    if (bound.member_index == 0 && transaction_.open) {
      if (transaction_.committed) return Err(binding_error(seq, op));
      transaction_.drop();
    }
    if (bound.member_index != transaction_.members.size()) return Err(binding_error(seq, op));
    if (bound.member_index > 0 && !(binding == transaction_.binding))
      return Err(binding_error(seq, op));

    bool committed = false;
    auto found = committed_.find(binding.transaction_id);
    if (found != committed_.end()) {
      if (!is_valid_transaction_binding(found->second) || !(found->second == binding))
        return Err(binding_error(seq, op));
      committed = true;
    } else if (!is_valid_transaction_binding(binding)) {
      return Err(binding_error(seq, op));
    }

    if (bound.member_index == 0) {
      transaction_.open = true;
      transaction_.first_seq = seq;
      transaction_.binding = binding;
    }
    transaction_.committed = committed;
    transaction_.members.push_back(
        SequencedWalMutation{seq, bound.inner_kind, std::move(bound.mutation)});

    if (uint64_t{bound.member_index} + 1 == bound.member_count) {
      if (transaction_.committed) {
        for (SequencedWalMutation& member : transaction_.members) out_.push_back(std::move(member));
      }
      transaction_.drop();
    }
    return Ok{};
  }

  Result<void, StoreError> add_plain(uint64_t seq, uint16_t kind, ByteView payload) {
    if (transaction_.open) {
      // A plain record interrupts a transaction group: fatal when the
      // transaction committed (its records would be lost), else dropped.
      if (transaction_.committed) return Err(binding_error(seq, kind));
      transaction_.drop();
    }
    auto decoded = decode_wal_mutation_payload(kind, payload);
    if (!decoded.ok()) return Err(mutation_error(seq, kind, std::move(decoded).error()));
    WalMutation& mutation = decoded.value();

    if (auto* member = std::get_if<WalBatchMember>(&mutation)) {
      const uint32_t index = member->index;
      const uint32_t count = member->count;
      if (index == 0) {
        batch_.drop();
        batch_.open = true;
        batch_.count = count;
      } else if (!batch_.open || batch_.count != count || index != batch_.members.size()) {
        return Err(mutation_error(seq, kWalKindBatchMember,
                                  WalMutationError::orphan_batch_member(index, count)));
      }
      batch_.members.push_back(SequencedWalMutation{seq, kWalKindBatchMember, std::move(mutation)});
      if (uint64_t{index} + 1 == count) {
        for (SequencedWalMutation& m : batch_.members) out_.push_back(std::move(m));
        batch_.drop();
      }
      return Ok{};
    }
    batch_.drop();  // an interrupted batch is never applied
    out_.push_back(SequencedWalMutation{seq, kind, std::move(mutation)});
    return Ok{};
  }

  const uint64_t after_;
  const CommittedTransactions& committed_;
  std::vector<SequencedWalMutation> out_;
  PendingBatch batch_;
  PendingTransaction transaction_;
};

}  // namespace

Result<std::vector<SequencedWalMutation>, StoreError> collect_wal_mutations_after(
    std::span<const RetainedWalRecord> records, uint64_t after,
    const CommittedTransactions& committed) {
  Collector collector(after, committed);
  for (const RetainedWalRecord& record : records) QE_TRY_VOID(collector.add(record));
  return collector.finish();
}

}  // namespace qe
