// Helpers of the log writer, recovery and crash tests: a scratch store
// directory, record builders, and a file system whose append files can be
// slowed down or held at a sync, and that tells how many bytes had been
// synced at any moment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "segment/file_system.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe::wal_test {

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "x";
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() /
            ("qe-" + tag + "-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string dir() const { return path_.string(); }
  std::string wal() const { return (path_ / "wal.qe").string(); }
  std::string temp() const { return (path_ / ".wal.qe.purge.tmp").string(); }

 private:
  std::filesystem::path path_;
};

// A payload whose bytes follow from the sequence it is meant for, so that a
// reader can check every byte.
inline Bytes patterned_payload(uint64_t tag, size_t size) {
  Bytes out(size);
  uint64_t x = tag * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

inline std::vector<WalPayloadRecord> payload_records(size_t count, size_t size, uint64_t tag = 0) {
  std::vector<WalPayloadRecord> out;
  for (size_t i = 0; i < count; ++i) out.push_back({kWalKindDocument, patterned_payload(tag + i, size)});
  return out;
}

// Forwards to another file system; append files are wrapped so that syncs can
// be slowed or held, and so that the count of bytes appended and synced is
// known at any moment.
class ControlledFileSystem final : public StoreFileSystem {
 public:
  explicit ControlledFileSystem(StoreFileSystem& inner = os_file_system()) : inner_(inner) {}

  std::chrono::microseconds sync_delay{0};

  // While held, every append-file sync blocks before it syncs.
  void hold_syncs() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release_syncs() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a sync is blocked by hold_syncs().
  void wait_for_blocked_sync() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ > 0; });
  }

  uint64_t appended_bytes() const { return appended_.load(std::memory_order_acquire); }
  // Bytes known to be on disk: updated only after a sync has returned.
  uint64_t synced_bytes() const { return synced_.load(std::memory_order_acquire); }
  uint64_t sync_calls() const { return sync_calls_.load(); }
  uint64_t vectored_calls() const { return vectored_calls_.load(); }

  Result<bool, IoError> ensure_directory(std::string_view p, bool c) override { return inner_.ensure_directory(p, c); }
  Result<void, IoError> create_directory(std::string_view p) override { return inner_.create_directory(p); }
  Result<void, IoError> remove_directory(std::string_view p) override { return inner_.remove_directory(p); }
  Result<uint64_t, IoError> file_len(std::string_view p) override { return inner_.file_len(p); }
  Result<OwnedFd, IoError> open_read(std::string_view p) override { return inner_.open_read(p); }
  Result<Bytes, IoError> read_file(std::string_view p) override { return inner_.read_file(p); }
  Result<Bytes, IoError> read_range(std::string_view p, uint64_t o, uint64_t l) override {
    return inner_.read_range(p, o, l);
  }
  Result<void, IoError> write_file(std::string_view p, ByteView b) override { return inner_.write_file(p, b); }
  Result<void, IoError> truncate_file(std::string_view p, uint64_t l) override { return inner_.truncate_file(p, l); }
  Result<void, IoError> create_new_file(std::string_view p, ByteView b) override {
    return inner_.create_new_file(p, b);
  }
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override {
    auto file = inner_.open_append(p);
    if (!file.ok()) return file;
    return std::unique_ptr<AppendFile>(std::make_unique<File>(*this, std::move(file).value()));
  }
  Result<void, IoError> rename(std::string_view f, std::string_view t) override { return inner_.rename(f, t); }
  Result<void, IoError> sync_file(std::string_view p, bool full) override { return inner_.sync_file(p, full); }
  Result<void, IoError> sync_directory(std::string_view p, bool full) override {
    return inner_.sync_directory(p, full);
  }
  Result<std::vector<std::string>, IoError> list_directory(std::string_view p) override {
    return inner_.list_directory(p);
  }
  Result<void, IoError> walk_directory(std::string_view p, const DirectoryVisitor& v) override {
    return inner_.walk_directory(p, v);
  }
  Result<void, IoError> remove_file(std::string_view p) override { return inner_.remove_file(p); }

 private:
  class File final : public AppendFile {
   public:
    File(ControlledFileSystem& fs, std::unique_ptr<AppendFile> inner) : fs_(fs), inner_(std::move(inner)) {}
    Result<void, IoError> write_all(ByteView bytes) override {
      auto r = inner_->write_all(bytes);
      if (r.ok()) fs_.appended_ += bytes.size();
      return r;
    }
    Result<void, IoError> append_vectored(std::span<const ByteView> slices) override {
      ++fs_.vectored_calls_;
      auto r = inner_->append_vectored(slices);
      if (r.ok()) {
        uint64_t total = 0;
        for (ByteView s : slices) total += s.size();
        fs_.appended_ += total;
      }
      return r;
    }
    Result<void, IoError> sync(bool full) override {
      ++fs_.sync_calls_;
      const uint64_t covered = fs_.appended_.load();
      {
        std::unique_lock lock(fs_.mu_);
        if (fs_.held_) {
          ++fs_.blocked_;
          fs_.cv_.notify_all();
          fs_.cv_.wait(lock, [&] { return !fs_.held_; });
          --fs_.blocked_;
        }
      }
      if (fs_.sync_delay.count() > 0) std::this_thread::sleep_for(fs_.sync_delay);
      auto r = inner_->sync(full);
      if (r.ok()) {
        uint64_t seen = fs_.synced_.load();
        while (seen < covered && !fs_.synced_.compare_exchange_weak(seen, covered)) {
        }
      }
      return r;
    }

   private:
    ControlledFileSystem& fs_;
    std::unique_ptr<AppendFile> inner_;
  };

  StoreFileSystem& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int blocked_ = 0;
  std::atomic<uint64_t> appended_{0};
  std::atomic<uint64_t> synced_{0};
  std::atomic<uint64_t> sync_calls_{0};
  std::atomic<uint64_t> vectored_calls_{0};
};

}  // namespace qe::wal_test
