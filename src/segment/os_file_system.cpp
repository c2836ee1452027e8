// The operating-system StoreFileSystem and AppendFile. Every descriptor is
// opened close-on-exec and closed before the call returns, except the ones
// handed to the caller. Files are created 0666 and directories 0777, both
// reduced by the process umask.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "segment/file_system.h"
#include "segment/write_loops.h"
#include "sys/platform.h"

namespace qe {

namespace {

// Paths reach the system as NUL-terminated strings, so an embedded NUL
// would silently cut them short.
Result<std::string, IoError> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Err(IoError::with_text(IoErrorKind::InvalidInput, "path contains an unexpected NUL byte"));
  }
  return std::string(path);
}

// Reads `errno` at the moment of the call, so it must come straight after the failed system call,
// before another library call can overwrite the value.
IoError last_os_error() { return IoError::from_errno(errno); }

// `mode` matters only when `flags` holds O_CREAT, so the plain opens leave it at 0. A path refused
// by c_path never reaches the system.
Result<OwnedFd, IoError> open_fd(std::string_view path, int flags, mode_t mode = 0) {
  QE_TRY(std::string p, c_path(path));
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Err(last_os_error());
  return OwnedFd(fd);
}

// The size comes from the open descriptor rather than the path, so it describes the file being
// read even if the name has meanwhile been moved to another one.
Result<uint64_t, IoError> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

// Reads into `out` until end of file or until `out` holds `limit` bytes.
Result<void, IoError> read_until(int fd, Bytes& out, uint64_t limit) {
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    // Taking the minimum in 64 bits first keeps the cast lossless. With a limit of 100,000 and
    // full reads, the rounds ask for 65,536 and then 34,464 bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - out.size(), kChunk));
    const size_t old = out.size();
    // Growing comes before `data()` is taken, since the resize may move the buffer.
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      // Takes back the unread tail before either a retry or an error return, so `out` holds
      // nothing but bytes that came from the file.
      out.resize(old);
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    // A short read keeps its n bytes and the loop asks again; only a read of 0 means end of file,
    // and then this line has already restored the old size.
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return Ok{};
}

// Makes `path` and every missing parent; an existing directory is no error.
Result<void, IoError> create_directory_all(const std::string& path) {
  // Ends the recursion for absolute paths: the parent of "/a" is cut down to the empty string,
  // which needs no making.
  if (path.empty()) return Ok{};
  // Trying the full path first costs one call when the parent exists. If only "a" exists, "a/b/c"
  // fails with ENOENT, the recursion makes "a/b", and the second mkdir makes "a/b/c".
  if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
  // Saved because the stat below may overwrite `errno`; the caller is to see mkdir's error, not
  // stat's.
  const int code = errno;
  if (code == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok{};
    return Err(IoError::from_errno(code));
  }
  if (code != ENOENT) return Err(IoError::from_errno(code));
  // Trailing slashes go before the cut, so that "a/b/" yields the parent "a" and not "a/b" itself.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // A single relative name has no parent left to make, so mkdir's own error stands.
  if (slash == std::string::npos) return Err(IoError::from_errno(code));
  parent.resize(slash);
  QE_TRY_VOID(create_directory_all(parent));
  if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
  // Another process may have made it in between.
  const int again = errno;
  struct stat st {};
  if (again == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok{};
  return Err(IoError::from_errno(again));
}

// Joins with exactly one added slash where needed: "a" and "a/" both give "a/x", and an empty
// `dir` gives just "x".
std::string entry_path(std::string_view dir, const char* name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Owns the descriptor that open_append opened with O_APPEND, so writes land at the file's current
// end and no offset is kept here.
class OsAppendFile final : public AppendFile {
 public:
  explicit OsAppendFile(OwnedFd fd) : fd_(std::move(fd)) {}

  Result<void, IoError> write_all(ByteView bytes) override { return write_all_fd(fd_.get(), bytes); }
  Result<void, IoError> append_vectored(std::span<const ByteView> slices) override {
    return append_vectored_fd(fd_.get(), slices);
  }
  Result<void, IoError> sync(bool full) override { return sync_file_with_fcntl(fd_.get(), full); }

 private:
  OwnedFd fd_;
};

class OsFileSystem final : public StoreFileSystem {
 public:
  // A missing path is an error, not false. False means that something other than a directory is
  // there; with `create` set, such a path already fails in create_directory_all with EEXIST.
  Result<bool, IoError> ensure_directory(std::string_view path, bool create) override {
    QE_TRY(std::string p, c_path(path));
    if (create) QE_TRY_VOID(create_directory_all(p));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Err(last_os_error());
    return S_ISDIR(st.st_mode);
  }

  // Makes the last component only: a missing parent is an error, and so is an existing directory,
  // unlike in ensure_directory.
  Result<void, IoError> create_directory(std::string_view path) override {
    QE_TRY(std::string p, c_path(path));
    if (::mkdir(p.c_str(), 0777) != 0) return Err(last_os_error());
    return Ok{};
  }

  Result<void, IoError> remove_directory(std::string_view path) override {
    QE_TRY(std::string p, c_path(path));
    if (::rmdir(p.c_str()) != 0) return Err(last_os_error());
    return Ok{};
  }

  Result<uint64_t, IoError> file_len(std::string_view path) override {
    QE_TRY(OwnedFd fd, open_fd(path, O_RDONLY));
    return fd_size(fd.get());
  }

  Result<OwnedFd, IoError> open_read(std::string_view path) override { return open_fd(path, O_RDONLY); }

  Result<Bytes, IoError> read_file(std::string_view path) override {
    QE_TRY(OwnedFd fd, open_fd(path, O_RDONLY));
    QE_TRY(uint64_t size, fd_size(fd.get()));
    Bytes out;
    // The size is a hint to avoid regrowth. Reading goes on to end of file, so a file that has
    // grown since is still read to its end.
    out.reserve(static_cast<size_t>(size));
    QE_TRY_VOID(read_until(fd.get(), out, UINT64_MAX));
    return out;
  }

  // Coming up short is no error, so the caller must check the returned size. For a 100-byte file,
  // offset 90 and length 50 give 10 bytes, and offset 200 gives none.
  Result<Bytes, IoError> read_range(std::string_view path, uint64_t offset, uint64_t length) override {
    QE_TRY(OwnedFd fd, open_fd(path, O_RDONLY));
    // `off_t` is signed, so a larger offset would turn negative in the cast below.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Err(IoError::from_errno(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Err(last_os_error());
    // `length` often comes from a file header: reserve only what the file holds.
    QE_TRY(uint64_t size, fd_size(fd.get()));
    const uint64_t present = size > offset ? size - offset : 0;
    Bytes out;
    out.reserve(static_cast<size_t>(std::min(length, present)));
    QE_TRY_VOID(read_until(fd.get(), out, length));
    return out;
  }

  Result<void, IoError> write_file(std::string_view path, ByteView bytes) override {
    // O_TRUNC empties an existing file at open, before the first byte is written, so the old
    // content is gone even if the write then fails.
    QE_TRY(OwnedFd fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    return write_all_fd(fd.get(), bytes);
  }

  Result<void, IoError> truncate_file(std::string_view path, uint64_t length) override {
    // Without O_CREAT a missing file is an error. A `length` beyond the current end extends the
    // file with zero bytes.
    QE_TRY(OwnedFd fd, open_fd(path, O_WRONLY));
    if (length > static_cast<uint64_t>(INT64_MAX)) return Err(IoError::from_errno(EFBIG));
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return Err(last_os_error());
    return Ok{};
  }

  Result<void, IoError> create_new_file(std::string_view path, ByteView bytes) override {
    // O_EXCL makes the existence check and the creation one step: if the name is taken, the open
    // fails with EEXIST and the existing file is untouched.
    QE_TRY(OwnedFd fd, open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0666));
    return write_all_fd(fd.get(), bytes);
  }

  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view path) override {
    QE_TRY(OwnedFd fd, open_fd(path, O_WRONLY | O_APPEND | O_CREAT, 0666));
    return std::unique_ptr<AppendFile>(std::make_unique<OsAppendFile>(std::move(fd)));
  }

  // An existing file at `to` is replaced in one step. Both paths must lie on the same file system,
  // or the system refuses with EXDEV.
  Result<void, IoError> rename(std::string_view from, std::string_view to) override {
    QE_TRY(std::string f, c_path(from));
    QE_TRY(std::string t, c_path(to));
    if (::rename(f.c_str(), t.c_str()) != 0) return Err(last_os_error());
    return Ok{};
  }

  Result<void, IoError> sync_file(std::string_view path, bool full) override {
    QE_TRY(OwnedFd fd, open_fd(path, O_RDONLY));
    return sync_file_with_fcntl(fd.get(), full);
  }

  Result<void, IoError> sync_directory(std::string_view path, bool full) override {
    // O_DIRECTORY makes the open fail when the path names something other than a directory.
    QE_TRY(OwnedFd fd, open_fd(path, O_RDONLY | O_DIRECTORY));
    return sync_directory_fd(fd.get(), full);
  }

  // Entries keep the order in which the system returns them, which is not sorted. If the walk
  // fails midway, the names gathered so far are dropped.
  Result<std::vector<std::string>, IoError> list_directory(std::string_view path) override {
    std::vector<std::string> out;
    QE_TRY_VOID(walk_directory(path, [&out](const std::string& entry) -> Result<void, IoError> {
      out.push_back(entry);
      return Ok{};
    }));
    return out;
  }

  Result<void, IoError> walk_directory(std::string_view path, const DirectoryVisitor& visitor) override {
    QE_TRY(OwnedFd fd, open_fd(path, O_RDONLY | O_DIRECTORY));
    DIR* dir = ::fdopendir(fd.get());
    // On failure `fd` still owns the descriptor and closes it on return; ownership passes only
    // after this check.
    if (dir == nullptr) return Err(last_os_error());
    fd.release();  // the DIR stream owns the descriptor now
    struct DirCloser {
      DIR* d;
      ~DirCloser() { ::closedir(d); }
    } closer{dir};
    for (;;) {
      // readdir returns null both at the end and on an error, and only `errno` tells them apart.
      // It is cleared each round because the visitor may have left a value in it.
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return Err(last_os_error());
        return Ok{};
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // The visitor gets files and subdirectories alike, joined to `path`, without descending. Its
      // first error ends the walk, and `closer` closes the stream.
      QE_TRY_VOID(visitor(entry_path(path, entry->d_name)));
    }
  }

  Result<void, IoError> remove_file(std::string_view path) override {
    QE_TRY(std::string p, c_path(path));
    if (::unlink(p.c_str()) != 0) return Err(last_os_error());
    return Ok{};
  }
};

}  // namespace

StoreFileSystem& os_file_system() {
  static OsFileSystem instance;
  return instance;
}

std::shared_ptr<StoreFileSystem> shared_os_file_system() {
  // Non-owning: the instance lives for the whole process.
  return std::shared_ptr<StoreFileSystem>(&os_file_system(), [](StoreFileSystem*) {});
}

// With SyncMode::None the path is not even opened, so a missing file goes unnoticed. Of the other
// modes, only Full asks for the full sync.
Result<void, IoError> sync_file_with_mode(StoreFileSystem& fs, std::string_view path, SyncMode mode) {
  if (mode == SyncMode::None) return Ok{};
  return fs.sync_file(path, mode == SyncMode::Full);
}

Result<void, IoError> sync_directory_with_mode(StoreFileSystem& fs, std::string_view path, SyncMode mode) {
  if (mode == SyncMode::None) return Ok{};
  return fs.sync_directory(path, mode == SyncMode::Full);
}

Result<void, IoError> sync_append_file_with_mode(AppendFile& file, SyncMode mode) {
  if (mode == SyncMode::None) return Ok{};
  return file.sync(mode == SyncMode::Full);
}

}  // namespace qe
