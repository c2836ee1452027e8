/*
 * Reads the log into memory once, lets scan_wal_frames find the accepted frames, and copies each
 * into a buffer of its own, so a record can outlive the file's bytes. Frames lie back to back
 * after the header, so a running `start` locates them.
 */
#include "wal/wal_read.h"

#include <limits>
#include <memory>

namespace qe {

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
  // Without a readable header there are no records and no base sequence, so both sequence fields
  // keep their 0.
  if (loaded.status.end == WalScanEnd::InvalidHeader) return loaded;

  loaded.records.reserve(scan.frames.size());
  uint64_t start = kWalFileHeaderBytes;
  for (const WalFrame& frame : scan.frames) {
    const uint64_t end = start + uint64_t{frame.payload_length} + kWalFrameOverhead;
    // Checked before the iterators are formed, since a range past the end of the file would be
    // undefined behaviour.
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
    // At the highest sequence, next stays equal to last instead of wrapping to 0.
    loaded.next_sequence = loaded.last_sequence == std::numeric_limits<uint64_t>::max()
                               ? loaded.last_sequence
                               : loaded.last_sequence + 1;
  } else {
    // With no records the base itself comes next: base 1 gives next 1 and last 0. Base 0 keeps
    // last at 0, as subtracting would wrap.
    loaded.next_sequence = scan.base_sequence;
    loaded.last_sequence = scan.base_sequence == 0 ? 0 : scan.base_sequence - 1;
  }
  return loaded;
}

}  // namespace qe
