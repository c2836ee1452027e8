// StoreFileSystem: the only way store code touches files and directories, so
// that tests can substitute a recording or failing implementation. AppendFile
// is an open file that is appended to and synced many times (the log).
//
// Paths are byte strings; a path containing a NUL byte fails with an
// InvalidInput error. Every failure is the IoError of the failing call;
// nothing is retried except interrupted reads and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/bytes.h"
#include "sys/io_error.h"
#include "sys/owned_fd.h"
#include "sys/result.h"

namespace qe {

// How a written file or directory is flushed (one byte in settings).
enum class SyncMode : uint8_t {
  Barrier = 0,  // write barrier (fdatasync here)
  Full = 1,     // full flush to permanent storage (fsync here)
  None = 2,     // no sync call at all
};

// The flush that one sync call asks for: what a recording fake reports.
enum class SyncKind : uint8_t {
  Barrier,    // file, write barrier
  Full,       // file, full flush
  Directory,  // a directory's entries
};

class AppendFile {
 public:
  virtual ~AppendFile() = default;

  // Writes every byte at the end of the file (interrupted writes retried; a
  // write that accepts nothing fails with WriteZero).
  [[nodiscard]] virtual Result<void, IoError> write_all(ByteView bytes) = 0;
  // Appends the slices in order with vectored writes: at most 1,024 slices per
  // call, short writes continued, interrupted calls retried.
  [[nodiscard]] virtual Result<void, IoError> append_vectored(std::span<const ByteView> slices) = 0;
  // Full flush when `full`, else a write barrier.
  [[nodiscard]] virtual Result<void, IoError> sync(bool full) = 0;
};

using DirectoryVisitor = std::function<Result<void, IoError>(const std::string& path)>;

class StoreFileSystem {
 public:
  virtual ~StoreFileSystem() = default;

  // With `create`, first makes the directory and any missing parents; then
  // answers whether the path (symbolic links followed) is a directory. A
  // missing path fails with NotFound.
  [[nodiscard]] virtual Result<bool, IoError> ensure_directory(std::string_view path, bool create) = 0;
  // One directory; fails if it exists or its parent is missing.
  [[nodiscard]] virtual Result<void, IoError> create_directory(std::string_view path) = 0;
  [[nodiscard]] virtual Result<void, IoError> remove_directory(std::string_view path) = 0;
  [[nodiscard]] virtual Result<uint64_t, IoError> file_len(std::string_view path) = 0;
  // Opens read-only and hands the descriptor over (for mapping and reads).
  [[nodiscard]] virtual Result<OwnedFd, IoError> open_read(std::string_view path) = 0;
  [[nodiscard]] virtual Result<Bytes, IoError> read_file(std::string_view path) = 0;
  // Up to `length` bytes from `offset`; fewer (possibly none) when the file
  // ends first. Callers compare lengths themselves.
  [[nodiscard]] virtual Result<Bytes, IoError> read_range(std::string_view path, uint64_t offset,
                                                          uint64_t length) = 0;
  // Creates or truncates, then writes every byte.
  [[nodiscard]] virtual Result<void, IoError> write_file(std::string_view path, ByteView bytes) = 0;
  // Sets the length of an existing file (never creates it).
  [[nodiscard]] virtual Result<void, IoError> truncate_file(std::string_view path, uint64_t length) = 0;
  // Creates exclusively (AlreadyExists when any entry has the name), then
  // writes every byte.
  [[nodiscard]] virtual Result<void, IoError> create_new_file(std::string_view path, ByteView bytes) = 0;
  // Opens for appending, creating the file when missing.
  [[nodiscard]] virtual Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view path) = 0;
  // Renames, replacing an existing target.
  [[nodiscard]] virtual Result<void, IoError> rename(std::string_view from, std::string_view to) = 0;
  // Syncs a file by path: full flush when `full`, else a write barrier.
  [[nodiscard]] virtual Result<void, IoError> sync_file(std::string_view path, bool full) = 0;
  // Syncs a directory's entries (after a create, rename or remove in it).
  [[nodiscard]] virtual Result<void, IoError> sync_directory(std::string_view path, bool full) = 0;
  // Entry paths ("." and ".." left out) in the order the system yields them:
  // the directory path, "/" unless it is empty or already ends in "/", the name.
  [[nodiscard]] virtual Result<std::vector<std::string>, IoError> list_directory(std::string_view path) = 0;
  // Calls `visitor` with each entry path as list_directory forms it; the first
  // error of the visitor or of reading ends the walk and is returned.
  [[nodiscard]] virtual Result<void, IoError> walk_directory(std::string_view path,
                                                             const DirectoryVisitor& visitor) = 0;
  [[nodiscard]] virtual Result<void, IoError> remove_file(std::string_view path) = 0;
};

// The operating-system implementation: stateless, one shared instance for
// every store and thread.
[[nodiscard]] StoreFileSystem& os_file_system();
[[nodiscard]] std::shared_ptr<StoreFileSystem> shared_os_file_system();

// The sync a SyncMode asks for: no call for None, full = true for Full.
[[nodiscard]] Result<void, IoError> sync_file_with_mode(StoreFileSystem& fs, std::string_view path, SyncMode mode);
[[nodiscard]] Result<void, IoError> sync_directory_with_mode(StoreFileSystem& fs, std::string_view path,
                                                             SyncMode mode);
[[nodiscard]] Result<void, IoError> sync_append_file_with_mode(AppendFile& file, SyncMode mode);

}  // namespace qe
