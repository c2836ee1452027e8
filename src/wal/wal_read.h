// Reading "wal.qe" whole and scanning it into retained records: the one way
// store open, replay, verification, purges and namespace recovery look at
// the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

class WalReadError : public Error {
 public:
  enum class Kind : uint8_t { Io, Header, InvalidRecoveredRange };

  static WalReadError io(IoError error);
  static WalReadError header(WalFileHeaderError error);
  static WalReadError invalid_recovered_range(uint64_t start, uint64_t end, uint64_t available);

  std::string message() const override;
  const Error* cause() const override;

  Kind kind = Kind::Io;
  std::optional<IoError> io_error;
  std::optional<WalFileHeaderError> header_error;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t available = 0;
};

// A missing file is not an error (end Missing, no records); a damaged or
// out-of-order tail is not either: the callers decide what it means.
[[nodiscard]] Result<LoadedWal, WalReadError> read_and_scan_wal_file(StoreFileSystem& fs,
                                                                     std::string_view path);

}  // namespace qe
