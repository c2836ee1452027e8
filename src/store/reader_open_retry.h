// Read-only opens race a writer in another process: between reading
// "manifest.qe" and reading the segments and "wal.qe" it names, the writer
// may commit a new manifest, delete the segments it replaced, rewrite the
// log after a seal or append records the old manifest has not absorbed. Such
// an attempt fails with what looks like damage (a missing segment file, a
// manifest ahead of the log, a gap between them, a torn log tail, sealed
// rows needing a writer's recovery) although nothing is damaged.
//
// A reader therefore starts again from the new manifest when a failure of
// that sort coincides with a change of the files: a bounded number of times,
// then it gives up with ConcurrentStoreChange (QE_ERR_BUSY). While a writer
// holds "writer.lock", files that hold still may still be in the middle of
// one commit (the log appended, the manifest not yet written: a writer the
// scheduler or the disk holds up), so the reader waits for them to move, up
// to kReaderWaitForWriter. When the files held still and no writer is there
// (or the writer left them so that long), the failure is the store's own and
// is reported as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr int kReaderOpenAttempts = 12;
// The longest a reader waits for a live writer to finish the commit it is in.
inline constexpr std::chrono::milliseconds kReaderWaitForWriter{2000};

// What a writer changes when it commits: the manifest's bytes and the log's
// length and header (a rewrite after a seal changes its base sequence).
struct StoreChangeMark {
  std::optional<Bytes> manifest;
  std::optional<uint64_t> log_length;
  std::optional<Bytes> log_header;
  bool operator==(const StoreChangeMark&) const = default;
};

[[nodiscard]] StoreChangeMark read_store_change_mark(StoreFileSystem& fs, std::string_view store_directory);

// Whether a read-only open may have failed this way only because a writer
// changed the files under it.
[[nodiscard]] bool may_come_from_concurrent_change(const StoreError& error);

// Runs `attempt` until it succeeds, fails in a way a writer cannot cause,
// or fails while the files hold still; between attempts it waits a little
// longer each time. After kReaderOpenAttempts changing failures:
// ConcurrentStoreChange naming `store_directory`.
template <class T>
Result<T, StoreError> retry_reader_open(StoreFileSystem& fs, const std::string& store_directory,
                                        const std::function<Result<T, StoreError>()>& attempt);

// The wait before attempt `next` (2, 3, ...): a few milliseconds, growing.
void pause_before_reader_attempt(int next);

// After a failed attempt: waits before attempt `next`, then tells whether the
// files moved since `before`; while they hold still and a writer holds
// "writer.lock", it keeps waiting for them to move (kReaderWaitForWriter).
[[nodiscard]] bool store_moved_after_failed_attempt(StoreFileSystem& fs, const std::string& store_directory,
                                                    const StoreChangeMark& before, int next);

template <class T>
Result<T, StoreError> retry_reader_open(StoreFileSystem& fs, const std::string& store_directory,
                                        const std::function<Result<T, StoreError>()>& attempt) {
  for (int n = 1;; ++n) {
    const StoreChangeMark before = read_store_change_mark(fs, store_directory);
    Result<T, StoreError> opened = attempt();
    if (opened.ok() || !may_come_from_concurrent_change(opened.error())) return opened;
    if (!store_moved_after_failed_attempt(fs, store_directory, before, n + 1)) return opened;
    if (n == kReaderOpenAttempts) return Err(StoreError::concurrent_store_change(store_directory));
  }
}

}  // namespace qe
