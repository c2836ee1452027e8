#include "store/store_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "sys/owned_fd.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

using LockKey = std::tuple<uint64_t, uint64_t, uint8_t>;  // device, inode, kind

struct LockEntry {
  OwnedFd fd;
  uint32_t holders = 0;
  bool shared = false;
};

// A leaf lock: nothing else is taken while it is held. It is held across the
// open and fcntl of a first holder so that two threads cannot both become
// first holder of one key. It is a plain mutex: a fault under it cannot leave
// the map half-updated in a way later users must distrust.
struct LockRegistry {
  std::mutex mutex;
  std::map<LockKey, LockEntry> entries;
};

LockRegistry& lock_registry() {
  static LockRegistry* registry = new LockRegistry();  // never destroyed: guards may outlive statics
  return *registry;
}

Result<std::pair<uint64_t, uint64_t>, StoreLockError> directory_identity(std::string_view directory) {
  const std::string path(directory);
  if (path.find('\0') != std::string::npos)
    return Err(StoreLockError(path, IoError::with_text(IoErrorKind::InvalidInput,
                                                       "path contains a NUL byte")));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(StoreLockError(path, IoError::from_errno(errno)));
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// Opens a lock file without following a symbolic link and without blocking
// (a FIFO planted as a lock file must not hang the open); only a regular
// file is accepted.
Result<OwnedFd, StoreLockError> open_lock_file(const std::string& path, bool write, bool create) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(StoreLockError(path, IoError::from_errno(errno)));
  OwnedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(StoreLockError(path, IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode))
    return Err(StoreLockError(
        path, IoError::with_text(IoErrorKind::Other, "store lock path is not a regular file")));
  return owned;
}

// One fcntl lock command of `type` over the whole file, retried when a
// signal interrupts it. Returns fcntl's result; errno tells a failure.
int whole_file_lock_command(int fd, int command, struct flock& request, short type) {
  request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  int rc = -1;
  do {
    rc = ::fcntl(fd, command, &request);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Result<void, StoreLockError> set_whole_file_lock(int fd, short type, const std::string& path) {
  struct flock request {};
  if (whole_file_lock_command(fd, F_SETLK, request, type) != 0)
    return Err(StoreLockError(path, IoError::from_lock_errno(errno)));
  return Ok{};
}

StoreLockError would_block(const std::string& path) {
  return StoreLockError(path, IoError::from_lock_errno(EAGAIN));
}

}  // namespace

StoreLockGuard::~StoreLockGuard() {
  if (!registered_) return;
  LockRegistry& registry = lock_registry();
  OwnedFd closing;  // closed after the registry lock is released
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(LockKey{device_, inode_, static_cast<uint8_t>(kind_)});
    if (it == registry.entries.end()) return;
    LockEntry& entry = it->second;
    if (entry.shared != shared_) return;  // not ours to release
    if (entry.shared && entry.holders > 1) {
      --entry.holders;
      return;
    }
    closing = std::move(entry.fd);
    registry.entries.erase(it);
  }
}

std::string store_lock_file_path(std::string_view directory, StoreLockKind kind) {
  return join_store_path(directory, kind == StoreLockKind::Writer ? kWriterLockFileName
                                                                  : kReadersLockFileName);
}

Result<SharedStoreLockGuard, StoreLockError> try_lock_store_file_exclusive(std::string_view directory,
                                                                          StoreLockKind kind) {
  const std::string lock_path = store_lock_file_path(directory, kind);
  QE_TRY(auto identity, directory_identity(directory));
  const LockKey key{identity.first, identity.second, static_cast<uint8_t>(kind)};
  // Allocated before the registry changes, so an allocation failure leaves no
  // entry behind; it releases nothing until it is marked registered (it is
  // declared before the lock so that it goes after the lock is released).
  auto guard = std::make_shared<StoreLockGuard>(identity.first, identity.second, kind, false);
  LockRegistry& registry = lock_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.entries.count(key) != 0) return Err(would_block(lock_path));
  QE_TRY(OwnedFd fd, open_lock_file(lock_path, true, true));
  QE_TRY_VOID(set_whole_file_lock(fd.get(), F_WRLCK, lock_path));
  registry.entries.emplace(key, LockEntry{std::move(fd), 1, false});
  guard->registered_ = true;
  return guard;
}

Result<SharedStoreLockGuard, StoreLockError> lock_readers_file_shared(std::string_view directory,
                                                                     bool create) {
  const std::string lock_path = store_lock_file_path(directory, StoreLockKind::Readers);
  QE_TRY(auto identity, directory_identity(directory));
  const LockKey key{identity.first, identity.second, static_cast<uint8_t>(StoreLockKind::Readers)};
  auto guard =
      std::make_shared<StoreLockGuard>(identity.first, identity.second, StoreLockKind::Readers, true);
  LockRegistry& registry = lock_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(key);
  if (it != registry.entries.end()) {
    LockEntry& entry = it->second;
    if (!entry.shared) return Err(would_block(lock_path));
    if (entry.holders == UINT32_MAX)
      return Err(StoreLockError(lock_path, IoError::with_text(IoErrorKind::Other,
                                                              "shared store lock holder count overflow")));
    ++entry.holders;
  } else {
    QE_TRY(OwnedFd fd, open_lock_file(lock_path, create, create));
    QE_TRY_VOID(set_whole_file_lock(fd.get(), F_RDLCK, lock_path));
    registry.entries.emplace(key, LockEntry{std::move(fd), 1, true});
  }
  guard->registered_ = true;
  return guard;
}

Result<SharedStoreLockGuard, StoreError> acquire_store_writer_lock(std::string_view directory,
                                                                  bool read_only) {
  if (read_only) return SharedStoreLockGuard{};
  auto taken = try_lock_store_file_exclusive(directory, StoreLockKind::Writer);
  if (taken.ok()) return std::move(taken).value();
  const StoreLockError& error = taken.error();
  if (error.would_block()) return Err(StoreError::store_busy(error.path));
  return Err(StoreError::lock(error.path, error.error));
}

Result<SharedStoreLockGuard, StoreError> acquire_store_read_lock(std::string_view directory,
                                                                bool create) {
  auto taken = lock_readers_file_shared(directory, create);
  if (taken.ok()) return std::move(taken).value();
  const StoreLockError& error = taken.error();
  if (!create && error.error.kind() == IoErrorKind::NotFound) return SharedStoreLockGuard{};
  // Unlike the writer lock, these name the directory the lock guards.
  if (error.would_block()) return Err(StoreError::store_busy(std::string(directory)));
  return Err(StoreError::lock(std::string(directory), error.error));
}

bool store_writer_lock_held(std::string_view directory) {
  auto identity = directory_identity(directory);
  if (!identity.ok()) return false;
  const LockKey key{identity.value().first, identity.value().second, static_cast<uint8_t>(StoreLockKind::Writer)};
  LockRegistry& registry = lock_registry();
  // Held across the look-up and the probe, so no hold of this process can
  // start between them and then lose its lock when the probe's descriptor
  // is closed.
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.entries.count(key) != 0) return true;
  auto fd = open_lock_file(store_lock_file_path(directory, StoreLockKind::Writer), false, false);
  if (!fd.ok()) return false;
  // F_GETLK reports a hold that would conflict with a shared lock.
  struct flock probe {};
  return whole_file_lock_command(fd.value().get(), F_GETLK, probe, F_RDLCK) == 0 && probe.l_type != F_UNLCK;
}

bool is_native_graph_file_name(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
  };
  // A name that is not UTF-8 is not one of the engine's own names.
  if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()))) return false;
  if (name == "graph-root.qe") return true;
  if (starts("graph-root.qe.tmp-")) return true;
  // The prefix and the suffix may not overlap: "graph-wal-" + any text + ".qe".
  if (starts("graph-wal-") && name.size() >= 13 && ends(".qe")) return true;
  if (starts("graph-") && name.size() >= 13 && ends(".qgraph")) return true;
  return false;
}

Result<void, StoreError> reject_native_graph_directory(StoreFileSystem& fs, std::string_view directory) {
  auto is_dir = fs.ensure_directory(directory, false);
  if (!is_dir.ok()) {
    if (is_dir.error().kind() == IoErrorKind::NotFound) return Ok{};
    return Err(StoreError::io(std::string(directory), is_dir.error()));
  }
  if (!is_dir.value()) return Ok{};
  bool found = false;
  auto walked = fs.walk_directory(directory, [&](const std::string& path) -> Result<void, IoError> {
    const size_t slash = path.find_last_of('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (is_native_graph_file_name(name)) found = true;
    return Ok{};
  });
  if (!walked.ok()) return Err(StoreError::io(std::string(directory), walked.error()));
  if (found) return Err(StoreError::native_graph_directory(std::string(directory)));
  return Ok{};
}

uint32_t store_lock_holder_count(std::string_view directory, StoreLockKind kind) {
  auto identity = directory_identity(directory);
  if (!identity.ok()) return 0;
  LockRegistry& registry = lock_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(LockKey{identity.value().first, identity.value().second,
                                          static_cast<uint8_t>(kind)});
  return it == registry.entries.end() ? 0 : it->second.holders;
}

}  // namespace qe
