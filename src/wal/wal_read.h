// Reading "wal.qe" whole and scanning it into retained records: the one way
// store open, replay, verification, purges and namespace recovery look at
// the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "segment/file_system.h"
#include "sys/error.h"
#include "sys/io_error.h"
#include "sys/result.h"
#include "wal/retained_record.h"
#include "wal/wal_file_header.h"
#include "wal/wal_scan.h"

namespace qe {

struct LoadedWal {
  // Accepted records in sequence order, each owning a buffer that holds
  // exactly its frame.
  std::vector<RetainedWalRecord> records;
  WalScanStatus status;  // Missing when there is no file
  uint64_t next_sequence = 0;
  uint64_t last_sequence = 0;
};

struct WalReadErrorVariants {
  struct Io : HoldsError<IoError> {
    std::string message() const { return "WAL read: " + error.message(); }
  };
  struct Header : HoldsError<WalFileHeaderError> {
    std::string message() const { return "WAL read header: " + error.message(); }
  };
  struct InvalidRecoveredRange {
    uint64_t start = 0, end = 0, available = 0;
    std::string message() const {
      return "WAL recovered range " + std::to_string(start) + ".." + std::to_string(end) + " exceeds " +
             std::to_string(available) + " bytes";
    }
  };
  using Value = std::variant<Io, Header, InvalidRecoveredRange>;
};

class WalReadError final : public ErrorVariant<WalReadErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static WalReadError io(IoError error) { return Io{std::move(error)}; }
  static WalReadError header(WalFileHeaderError error) { return Header{std::move(error)}; }
  static WalReadError invalid_recovered_range(uint64_t start, uint64_t end, uint64_t available) {
    return InvalidRecoveredRange{start, end, available};
  }
};

// A missing file is not an error (end Missing, no records); a damaged or
// out-of-order tail is not either: the callers decide what it means.
[[nodiscard]] Result<LoadedWal, WalReadError> read_and_scan_wal_file(StoreFileSystem& fs,
                                                                     std::string_view path);

}  // namespace qe
