#include "wal/wal_read.h"

#include <limits>
#include <memory>

namespace qe {

WalReadError WalReadError::io(IoError error) {
  WalReadError e;
  e.kind = Kind::Io;
  e.io_error = std::move(error);
  return e;
}
WalReadError WalReadError::header(WalFileHeaderError error) {
  WalReadError e;
  e.kind = Kind::Header;
  e.header_error = std::move(error);
  return e;
}
WalReadError WalReadError::invalid_recovered_range(uint64_t start, uint64_t end,
                                                   uint64_t available) {
  WalReadError e;
  e.kind = Kind::InvalidRecoveredRange;
  e.start = start;
  e.end = end;
  e.available = available;
  return e;
}

std::string WalReadError::message() const {
  switch (kind) {
    case Kind::Io: return "WAL read: " + (io_error ? io_error->message() : std::string());
    case Kind::Header:
      return "WAL read header: " + (header_error ? header_error->message() : std::string());
    case Kind::InvalidRecoveredRange:
      return "WAL recovered range " + std::to_string(start) + ".." + std::to_string(end) +
             " exceeds " + std::to_string(available) + " bytes";
  }
  return "WAL read failed";
}

const Error* WalReadError::cause() const {
  if (kind == Kind::Io && io_error) return &*io_error;
  if (kind == Kind::Header && header_error) return &*header_error;
  return nullptr;
}

Result<LoadedWal, WalReadError> read_and_scan_wal_file(StoreFileSystem& fs,
                                                       std::string_view path) {
  auto read = fs.read_file(path);
  if (!read.ok()) {
    if (read.error().kind() == IoErrorKind::NotFound) {
      LoadedWal missing;
      missing.status.end = WalScanEnd::Missing;
      return missing;
    }
    return Err(WalReadError::io(std::move(read).error()));
  }
  const Bytes file = std::move(read).value();
  WalScan scan = scan_wal_frames(file);

  LoadedWal loaded;
  loaded.status = std::move(scan.status);
  if (loaded.status.end == WalScanEnd::InvalidHeader) return loaded;

  loaded.records.reserve(scan.frames.size());
  uint64_t start = kWalFileHeaderBytes;
  for (const WalFrame& frame : scan.frames) {
    const uint64_t end = start + uint64_t{frame.payload_length} + kWalFrameOverhead;
    if (end < start || end > file.size()) {
      return Err(WalReadError::invalid_recovered_range(start, end, file.size()));
    }
    auto owned = std::make_shared<const Bytes>(file.begin() + static_cast<ptrdiff_t>(start),
                                               file.begin() + static_cast<ptrdiff_t>(end));
    loaded.records.push_back(RetainedWalRecord{std::move(owned), frame.sequence, 0, end - start,
                                               frame.kind});
    start = end;
  }

  if (!loaded.records.empty()) {
    loaded.last_sequence = loaded.records.back().sequence;
    loaded.next_sequence = loaded.last_sequence == std::numeric_limits<uint64_t>::max()
                               ? loaded.last_sequence
                               : loaded.last_sequence + 1;
  } else {
    loaded.next_sequence = scan.base_sequence;
    loaded.last_sequence = scan.base_sequence == 0 ? 0 : scan.base_sequence - 1;
  }
  return loaded;
}

}  // namespace qe
