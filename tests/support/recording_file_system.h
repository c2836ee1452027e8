// RecordingFileSystem: a StoreFileSystem for tests that forwards to another
// implementation (the operating system's by default), records every
// mutating call with its paths and sync kind, and can make a chosen call
// fail once. Append files it opens are wrapped the same way.
//
//   RecordingFileSystem fs;
//   fs.fail_next(FsOp::Rename);                 // next rename fails, nothing renamed
//   ... code under test using fs ...
//   EXPECT_EQ(fs.syncs(), (std::vector<SyncCall>{{SyncKind::Barrier, tmp}, ...}));
//
// Thread-safe: the log writer's tests call it from several threads.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "segment/file_system.h"

namespace qe {

// Mutating calls pass through a common path: take a pending failure for the operation if one is
// due, otherwise call the inner file system, then append an event with the outcome. Reads take the
// first two steps and leave no event. Pending failures and events share one mutex, which is not
// held during the inner call, so with several threads the events stand in the order the calls
// finished, not started. Append files return to the same path through a reference to the file
// system that opened them.
enum class FsOp : uint8_t {
  EnsureDirectory,
  CreateDirectory,
  RemoveDirectory,
  FileLen,
  OpenRead,
  ReadFile,
  ReadRange,
  WriteFile,
  TruncateFile,
  CreateNewFile,
  OpenAppend,
  Rename,
  SyncFile,
  SyncDirectory,
  ListDirectory,
  WalkDirectory,
  RemoveFile,
  AppendWrite,     // AppendFile::write_all
  AppendVectored,  // AppendFile::append_vectored
  AppendSync,      // AppendFile::sync
};

// One recorded call. Reads (FileLen, OpenRead, ReadFile, ReadRange,
// ListDirectory, WalkDirectory) are not recorded, but can be made to fail.
struct FsEvent {
  FsEvent(FsOp op_, std::string path_, std::string to_ = {}, std::optional<SyncKind> sync_ = {},
          uint64_t bytes_ = 0, bool failed_ = false)
      : op(op_), path(std::move(path_)), to(std::move(to_)), sync(sync_), bytes(bytes_), failed(failed_) {}

  FsOp op;
  std::string path;
  std::string to;                 // Rename: the target
  std::optional<SyncKind> sync;   // SyncFile, SyncDirectory, AppendSync
  // TruncateFile keeps the requested length here. For a failed write this is still the full size
  // asked for, even when just half was passed on.
  uint64_t bytes = 0;             // bytes written (WriteFile, CreateNewFile, appends)
  bool failed = false;            // the call returned an error (injected or real)
  // Compares every field, so an expected event must also match in bytes and failed.
  bool operator==(const FsEvent&) const = default;
};

// The part of a sync event that tests compare. It has no failed field, so a sync that returned an
// error looks the same here as one that succeeded; use events() to tell them apart.
struct SyncCall {
  SyncKind kind;
  std::string path;
  bool operator==(const SyncCall&) const = default;
};

class RecordingFileSystem final : public StoreFileSystem {
 public:
  explicit RecordingFileSystem(StoreFileSystem& inner = os_file_system()) : inner_(inner) {}

  // Makes the (skip + 1)-th next call of `op` fail with `error` without
  // reaching the inner file system. One pending failure per operation.
  void fail_next(FsOp op, IoError error, int skip = 0) {
    std::lock_guard lock(mu_);
    // Replaces a failure of the same operation that has not fired yet, and its skip count with it.
    failures_.insert_or_assign(op, Pending{std::move(error), skip, false});
  }
  // The same, but a call that writes bytes (WriteFile, CreateNewFile and the
  // appends) first writes the first half of them, as a disk running full
  // part way through would.
  void fail_next_after_half(FsOp op, IoError error, int skip = 0) {
    std::lock_guard lock(mu_);
    // Only forward_write reads the half flag. For any other operation this acts just like
    // fail_next.
    failures_.insert_or_assign(op, Pending{std::move(error), skip, true});
  }
  // With skip 2, two calls go through and the third fails with EIO. It takes no lock itself,
  // because the overload it calls locks mu_, which is not recursive.
  void fail_next(FsOp op, int skip = 0) { fail_next(op, IoError::from_errno(EIO), skip); }

  std::vector<FsEvent> events() const {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the caller can examine it while other threads go on
    // recording.
    return events_;
  }
  std::vector<SyncCall> syncs() const {
    std::lock_guard lock(mu_);
    std::vector<SyncCall> out;
    for (const FsEvent& e : events_) {
      // Selects by the presence of a sync kind, not by operation, so syncs by path, of directories
      // and through append files come out in one sequence.
      if (e.sync) out.push_back({*e.sync, e.path});
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> renames() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const FsEvent& e : events_) {
      if (e.op == FsOp::Rename) out.emplace_back(e.path, e.to);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    // Pending failures and their skip counts stay armed; just the history is dropped.
    events_.clear();
  }

  Result<bool, IoError> ensure_directory(std::string_view path, bool create) override {
    // Written out because forward() returns no value and this call returns a bool. An injected
    // failure is recorded even when create is false, while a call that reaches the inner file
    // system is recorded just when create is true.
    if (auto e = take_failure(FsOp::EnsureDirectory)) return record_failure({FsOp::EnsureDirectory, std::string(path)}, *e);
    auto r = inner_.ensure_directory(path, create);
    if (create) record({FsOp::EnsureDirectory, std::string(path)}, r.ok());
    return r;
  }
  Result<void, IoError> create_directory(std::string_view path) override {
    return forward({FsOp::CreateDirectory, std::string(path)}, [&] { return inner_.create_directory(path); });
  }
  Result<void, IoError> remove_directory(std::string_view path) override {
    return forward({FsOp::RemoveDirectory, std::string(path)}, [&] { return inner_.remove_directory(path); });
  }
  Result<uint64_t, IoError> file_len(std::string_view path) override {
    if (auto e = take_failure(FsOp::FileLen)) return Err(std::move(*e));
    return inner_.file_len(path);
  }
  Result<OwnedFd, IoError> open_read(std::string_view path) override {
    if (auto e = take_failure(FsOp::OpenRead)) return Err(std::move(*e));
    return inner_.open_read(path);
  }
  Result<Bytes, IoError> read_file(std::string_view path) override {
    if (auto e = take_failure(FsOp::ReadFile)) return Err(std::move(*e));
    return inner_.read_file(path);
  }
  Result<Bytes, IoError> read_range(std::string_view path, uint64_t offset, uint64_t length) override {
    if (auto e = take_failure(FsOp::ReadRange)) return Err(std::move(*e));
    return inner_.read_range(path, offset, length);
  }
  Result<void, IoError> write_file(std::string_view path, ByteView bytes) override {
    return forward_write({FsOp::WriteFile, std::string(path), {}, {}, bytes.size()}, bytes.size(),
                         [&](uint64_t keep) { return inner_.write_file(path, bytes.first(keep)); });
  }
  Result<void, IoError> truncate_file(std::string_view path, uint64_t length) override {
    return forward({FsOp::TruncateFile, std::string(path), {}, {}, length},
                   [&] { return inner_.truncate_file(path, length); });
  }
  Result<void, IoError> create_new_file(std::string_view path, ByteView bytes) override {
    return forward_write({FsOp::CreateNewFile, std::string(path), {}, {}, bytes.size()}, bytes.size(),
                         [&](uint64_t keep) { return inner_.create_new_file(path, bytes.first(keep)); });
  }
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view path) override {
    FsEvent event{FsOp::OpenAppend, std::string(path)};
    if (auto e = take_failure(FsOp::OpenAppend)) return record_failure(std::move(event), *e);
    auto r = inner_.open_append(path);
    record(event, r.ok());
    if (!r.ok()) return r;
    // The wrapper keeps the path given here. If the file is renamed while open, its appends and
    // syncs are still recorded under the old name.
    return std::unique_ptr<AppendFile>(
        std::make_unique<RecordingAppendFile>(*this, std::string(path), std::move(r).value()));
  }
  Result<void, IoError> rename(std::string_view from, std::string_view to) override {
    return forward({FsOp::Rename, std::string(from), std::string(to)}, [&] { return inner_.rename(from, to); });
  }
  Result<void, IoError> sync_file(std::string_view path, bool full) override {
    return forward({FsOp::SyncFile, std::string(path), {}, full ? SyncKind::Full : SyncKind::Barrier},
                   [&] { return inner_.sync_file(path, full); });
  }
  Result<void, IoError> sync_directory(std::string_view path, bool full) override {
    // The kind is Directory whatever `full` says; the flag itself still reaches the inner file
    // system.
    return forward({FsOp::SyncDirectory, std::string(path), {}, SyncKind::Directory},
                   [&] { return inner_.sync_directory(path, full); });
  }
  Result<std::vector<std::string>, IoError> list_directory(std::string_view path) override {
    if (auto e = take_failure(FsOp::ListDirectory)) return Err(std::move(*e));
    return inner_.list_directory(path);
  }
  Result<void, IoError> walk_directory(std::string_view path, const DirectoryVisitor& visitor) override {
    if (auto e = take_failure(FsOp::WalkDirectory)) return Err(std::move(*e));
    return inner_.walk_directory(path, visitor);
  }
  Result<void, IoError> remove_file(std::string_view path) override {
    return forward({FsOp::RemoveFile, std::string(path)}, [&] { return inner_.remove_file(path); });
  }

 private:
  struct Pending {
    IoError error;
    // Calls of the operation still to let through; at 0 the next one fails.
    int skip;
    bool after_half;
  };

  // Holds a reference to the file system that opened it, which must therefore outlive every append
  // file it hands out.
  class RecordingAppendFile final : public AppendFile {
   public:
    RecordingAppendFile(RecordingFileSystem& fs, std::string path, std::unique_ptr<AppendFile> inner)
        : fs_(fs), path_(std::move(path)), inner_(std::move(inner)) {}

    Result<void, IoError> write_all(ByteView bytes) override {
      return fs_.forward_write({FsOp::AppendWrite, path_, {}, {}, bytes.size()}, bytes.size(),
                               [&](uint64_t keep) { return inner_->write_all(bytes.first(keep)); });
    }
    Result<void, IoError> append_vectored(std::span<const ByteView> slices) override {
      uint64_t total = 0;
      for (ByteView s : slices) total += s.size();
      return fs_.forward_write({FsOp::AppendVectored, path_, {}, {}, total}, total, [&](uint64_t keep) {
        // The usual case, with nothing cut off: the caller's slices go on as they are.
        if (keep == total) return inner_->append_vectored(slices);
        std::vector<ByteView> kept;
        for (ByteView s : slices) {
          // Takes from each slice what is left of `keep`. For slices of 3 and 5 bytes cut to 4,
          // the first gives 3 and leaves 1, the second gives 1 and leaves 0. Slices after that
          // point stay in the list as empty views.
          kept.push_back(s.first(std::min<uint64_t>(s.size(), keep)));
          keep -= kept.back().size();
        }
        return inner_->append_vectored(kept);
      });
    }
    Result<void, IoError> sync(bool full) override {
      return fs_.forward({FsOp::AppendSync, path_, {}, full ? SyncKind::Full : SyncKind::Barrier},
                         [&] { return inner_->sync(full); });
    }

   private:
    RecordingFileSystem& fs_;
    std::string path_;
    std::unique_ptr<AppendFile> inner_;
  };

  // Looks up, counts down and removes under one lock, so a failure fires for exactly one call even
  // when several threads make the same call at once. `after_half` is written only when an error is
  // returned.
  std::optional<IoError> take_failure(FsOp op, bool* after_half = nullptr) {
    std::lock_guard lock(mu_);
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    if (it->second.skip > 0) {
      --it->second.skip;
      return std::nullopt;
    }
    // The error and the flag must be taken out before the erase, which destroys the entry.
    IoError error = std::move(it->second.error);
    if (after_half) *after_half = it->second.after_half;
    failures_.erase(it);
    return error;
  }

  void record(FsEvent event, bool ok) {
    event.failed = !ok;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  // Returns a bare Err rather than a Result, so that callers with different value types can all
  // return it directly.
  Err<IoError> record_failure(FsEvent event, IoError error) {
    record(std::move(event), false);
    return Err(std::move(error));
  }

  template <class Call>
  Result<void, IoError> forward(FsEvent event, Call&& call) {
    if (auto e = take_failure(event.op)) return record_failure(std::move(event), std::move(*e));
    Result<void, IoError> r = call();
    // Recorded after the call, because the event carries its outcome. The operation is read from
    // the event before it is moved from.
    record(std::move(event), r.ok());
    return r;
  }

  // `write(keep)` writes the first `keep` of the call's `total` bytes.
  template <class Write>
  Result<void, IoError> forward_write(FsEvent event, uint64_t total, Write&& write) {
    bool after_half = false;
    if (auto e = take_failure(event.op, &after_half)) {
      // The half rounds down: 5 bytes become 2, and 1 byte becomes 0, though the inner call is
      // still made. Its own result is dropped, since the caller must get the injected error either
      // way.
      if (after_half) (void)write(total / 2);
      return record_failure(std::move(event), std::move(*e));
    }
    Result<void, IoError> r = write(total);
    record(std::move(event), r.ok());
    return r;
  }

  StoreFileSystem& inner_;
  // Guards failures_ and events_. Hold it just around those, never across an inner call or another
  // method that locks it; mutable so that the const readers can take it.
  mutable std::mutex mu_;
  std::map<FsOp, Pending> failures_;
  std::vector<FsEvent> events_;
};

}  // namespace qe
