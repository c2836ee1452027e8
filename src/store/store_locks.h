// The lock files of a store directory: "writer.lock", held exclusively by the
// one writable open, and ".qe-readers.lock", held shared by every open.
//
// The locks are whole-file fcntl record locks taken without waiting. Such a
// lock belongs to the process, and closing ANY descriptor of the file drops
// it, so this file keeps a process-wide registry that is the only place that
// opens lock files: one descriptor per (directory, kind), opened once and
// closed when its last holder goes. Two opens inside one process therefore
// exclude each other exactly as two processes do.
//
// The registry key is the guarded directory's (device, inode), not the path
// text: a symbolic link to the directory and a path with "." components meet
// the same entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "segment/file_system.h"
#include "sys/error.h"
#include "sys/io_error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr std::string_view kWriterLockFileName = "writer.lock";
inline constexpr std::string_view kReadersLockFileName = ".qe-readers.lock";

enum class StoreLockKind : uint8_t { Writer = 0, Readers = 1 };

// A failed lock step: the I/O error and the path it concerns (the lock file,
// or the directory when its metadata could not be read).
class StoreLockError final : public Error {
 public:
  StoreLockError(std::string path, IoError error) : path(std::move(path)), error(std::move(error)) {}
  std::string message() const override { return path + ": " + error.message(); }
  const Error* cause() const override { return &error; }
  bool would_block() const { return error.kind() == IoErrorKind::WouldBlock; }

  std::string path;
  IoError error;
};

// One hold on a lock file; dropping it releases the hold (the last shared
// holder's release closes the descriptor, which drops the fcntl lock).
class StoreLockGuard {
 public:
  StoreLockGuard(uint64_t device, uint64_t inode, StoreLockKind kind, bool shared)
      : device_(device), inode_(inode), kind_(kind), shared_(shared) {}
  StoreLockGuard(const StoreLockGuard&) = delete;
  StoreLockGuard& operator=(const StoreLockGuard&) = delete;
  ~StoreLockGuard();

  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  StoreLockKind kind() const { return kind_; }
  bool shared() const { return shared_; }

 private:
  uint64_t device_;
  uint64_t inode_;
  StoreLockKind kind_;
  bool shared_;
  bool registered_ = false;  // set once the registry counts this hold

  friend Result<std::shared_ptr<StoreLockGuard>, StoreLockError> try_lock_store_file_exclusive(
      std::string_view directory, StoreLockKind kind);
  friend Result<std::shared_ptr<StoreLockGuard>, StoreLockError> lock_readers_file_shared(
      std::string_view directory, bool create);
};

using SharedStoreLockGuard = std::shared_ptr<StoreLockGuard>;

[[nodiscard]] std::string store_lock_file_path(std::string_view directory, StoreLockKind kind);

// Takes the lock file of `kind` exclusively. A hold by this process (shared
// or exclusive) or by another process is a WouldBlock error with the lock
// file's path.
[[nodiscard]] Result<SharedStoreLockGuard, StoreLockError> try_lock_store_file_exclusive(
    std::string_view directory, StoreLockKind kind);

// Takes ".qe-readers.lock" shared, counting holders inside the process. With
// `create` the file is created when missing; without it a missing file is
// the system's NotFound error (the caller holds no lock then).
[[nodiscard]] Result<SharedStoreLockGuard, StoreLockError> lock_readers_file_shared(
    std::string_view directory, bool create);

// The store's exclusive "writer.lock"; none for read-only opens. WouldBlock
// becomes StoreBusy "store already has a writer: {lock path}", every other
// failure Lock {path, error}.
[[nodiscard]] Result<SharedStoreLockGuard, StoreError> acquire_store_writer_lock(
    std::string_view directory, bool read_only);

// The shared ".qe-readers.lock" of a store directory. WouldBlock is StoreBusy
// "store already has a writer: {directory}", other failures Lock {directory,
// error}; without `create`, a missing lock file gives no guard (null).
[[nodiscard]] Result<SharedStoreLockGuard, StoreError> acquire_store_read_lock(
    std::string_view directory, bool create);

// Whether an open, in this process or another, holds the directory's
// "writer.lock" now. No lock file means no writer. Looking never disturbs a
// hold of this process (closing a descriptor of a held lock file would).
[[nodiscard]] bool store_writer_lock_held(std::string_view directory);

// Refuses a directory that holds another engine's native graph files
// ("graph-root.qe", "graph-wal-*.qe", "graph-*.qgraph", "graph-root.qe.tmp-*"
// directly inside it). A missing path or one that is not a directory passes;
// the open reports those itself.
[[nodiscard]] Result<void, StoreError> reject_native_graph_directory(StoreFileSystem& fs,
                                                                     std::string_view directory);

// Whether an entry name is one of the native graph file names above; a name
// that is not UTF-8 never is.
[[nodiscard]] bool is_native_graph_file_name(std::string_view name);

// Test support: the holder count of a registry entry (0 when absent).
[[nodiscard]] uint32_t store_lock_holder_count(std::string_view directory, StoreLockKind kind);

}  // namespace qe
