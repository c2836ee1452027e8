// Log append throughput: documents per second for batches of 1, 64 and 4,096
// documents with no sync, barrier syncs and full syncs, and the sync calls and
// vectored writes each acknowledged batch costs (group commit: one of each
// per group, never one per record).
//
// The log lives in a scratch directory under the system's temporary
// directory; it is retired (rewritten empty) whenever it passes 256 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "segment/file_system.h"
#include "wal/wal_payload.h"
#include "wal/wal_rewrite.h"
#include "wal/wal_writer.h"

namespace {

using namespace qe;

// Measures appends through the real log writer while counting the I/O it causes. The writer is
// given a file system that forwards to the operating system but wraps the append file, and that
// wrapper bumps shared counters on each write and sync. The benchmark builds one batch up front,
// appends it repeatedly, and divides the growth of the counters by the number of batches. Between
// appends it releases retained records and, past the size limit, retires the log with the timer
// paused.
constexpr uint64_t kRotateBytes = uint64_t{256} << 20;

// Forwards to the operating system and counts what the log's append file does.
class CountingFileSystem final : public StoreFileSystem {
 public:
  // Atomic, so the counts stay right even if the I/O runs on a different thread from the one
  // reading them.
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> bytes{0};

  Result<bool, IoError> ensure_directory(std::string_view p, bool c) override { return os().ensure_directory(p, c); }
  Result<void, IoError> create_directory(std::string_view p) override { return os().create_directory(p); }
  Result<void, IoError> remove_directory(std::string_view p) override { return os().remove_directory(p); }
  Result<uint64_t, IoError> file_len(std::string_view p) override { return os().file_len(p); }
  Result<OwnedFd, IoError> open_read(std::string_view p) override { return os().open_read(p); }
  Result<Bytes, IoError> read_file(std::string_view p) override { return os().read_file(p); }
  Result<Bytes, IoError> read_range(std::string_view p, uint64_t o, uint64_t l) override {
    return os().read_range(p, o, l);
  }
  Result<void, IoError> write_file(std::string_view p, ByteView b) override { return os().write_file(p, b); }
  Result<void, IoError> truncate_file(std::string_view p, uint64_t l) override { return os().truncate_file(p, l); }
  Result<void, IoError> create_new_file(std::string_view p, ByteView b) override { return os().create_new_file(p, b); }
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override {
    auto file = os().open_append(p);
    // The result is unwrapped only after this check, so a failed open reaches the caller
    // unchanged.
    if (!file.ok()) return file;
    return std::unique_ptr<AppendFile>(std::make_unique<File>(*this, std::move(file).value()));
  }
  Result<void, IoError> rename(std::string_view f, std::string_view t) override { return os().rename(f, t); }
  // Not counted: syncs_per_batch covers only syncs made through an append file.
  Result<void, IoError> sync_file(std::string_view p, bool full) override { return os().sync_file(p, full); }
  Result<void, IoError> sync_directory(std::string_view p, bool full) override { return os().sync_directory(p, full); }
  Result<std::vector<std::string>, IoError> list_directory(std::string_view p) override {
    return os().list_directory(p);
  }
  Result<void, IoError> walk_directory(std::string_view p, const DirectoryVisitor& v) override {
    return os().walk_directory(p, v);
  }
  Result<void, IoError> remove_file(std::string_view p) override { return os().remove_file(p); }

 private:
  static StoreFileSystem& os() { return os_file_system(); }

  class File final : public AppendFile {
   public:
    File(CountingFileSystem& fs, std::unique_ptr<AppendFile> inner) : fs_(fs), inner_(std::move(inner)) {}
    Result<void, IoError> write_all(ByteView b) override {
      // Counted before forwarding, so a failed write counts too.
      ++fs_.writes;
      fs_.bytes += b.size();
      return inner_->write_all(b);
    }
    Result<void, IoError> append_vectored(std::span<const ByteView> slices) override {
      // One call is one write however many slices it carries: 64 slices add 1 here, which lets
      // writes_per_batch show grouping.
      ++fs_.writes;
      for (ByteView s : slices) fs_.bytes += s.size();
      return inner_->append_vectored(slices);
    }
    Result<void, IoError> sync(bool full) override {
      ++fs_.syncs;
      return inner_->sync(full);
    }

   private:
    // Held by reference, so the file system must outlive every append file it opened.
    CountingFileSystem& fs_;
    std::unique_ptr<AppendFile> inner_;
  };
};

// A document as the write path logs it: a 128-dimension vector, 64 bytes of
// text and a timestamp (about 600 bytes framed).
Bytes document_payload(uint64_t n, std::mt19937& rng) {
  DocumentRecord doc;
  // Low byte first: n = 258 gives id[0] = 2 and id[1] = 1, so documents of one batch get distinct
  // ids.
  for (int i = 0; i < 8; ++i) doc.id[i] = static_cast<uint8_t>(n >> (8 * i));
  doc.revision = 1;
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  // 128 floats take 512 bytes, which with the 64 of text makes 576 before the id, revision and
  // timestamp.
  doc.vector.resize(128);
  for (float& x : doc.vector) x = coordinate(rng);
  doc.text = Bytes(64, 'a');
  doc.timestamp = static_cast<int64_t>(n);
  return encode_wal_document_payload(doc).value();
}

void BM_WalAppend(benchmark::State& state) {
  const auto batch_size = static_cast<size_t>(state.range(0));
  // The argument is cast straight to the enum, so the sync values registered below must match the
  // enumerators of SyncMode.
  const auto sync = static_cast<SyncMode>(state.range(1));

  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qe-bench-wal-" + std::to_string(::getpid()));
  // The library may call this function several times in one process, with the same pid, so each
  // call starts by clearing the directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "wal.qe").string();

  CountingFileSystem fs;
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto writer = std::move(create_wal_writer(fs, dir.string(), log, sync, accountant)).value();

  std::mt19937 rng(7);
  std::vector<WalPayloadRecord> batch;
  // Encoding happens once, outside the timed loop; every iteration appends these same records.
  for (size_t i = 0; i < batch_size; ++i) batch.push_back({kWalKindDocument, document_payload(i, rng)});
  batch = std::move(split_wal_batch_into_members(std::move(batch))).value();
  uint64_t batch_bytes = 0;
  // Summed after the split, so it reflects the records actually appended; it drives both the
  // rotation check and the byte rate.
  for (const auto& r : batch) batch_bytes += r.payload.size() + 22;

  uint64_t since_rotation = 0;
  uint64_t batches = 0;
  // Read after the writer is created, so I/O done while opening the log is left out.
  const uint64_t syncs_before = fs.syncs.load();
  const uint64_t writes_before = fs.writes.load();
  for (auto _ : state) {
    auto range = append_wal_batch(*writer, batch);
    if (!range.ok()) {
      state.SkipWithError(range.error().message().c_str());
      // Leaves the loop rather than the function, so the writer and directory are still cleaned up
      // below.
      break;
    }
    ++batches;
    // A seal would release what it absorbed; keep the ring small the same way.
    (void)release_retained_wal_records(*writer, range.value().end - 1);
    since_rotation += batch_bytes;
    // Checked after the append, so the log can pass the limit by up to one batch. At about 600
    // bytes a document, batches of 4,096 rotate roughly every 110 iterations.
    if (since_rotation > kRotateBytes) {
      state.PauseTiming();
      (void)retire_absorbed_wal_prefix(*writer, fs, dir.string(), sync, sync, range.value().end - 1);
      since_rotation = 0;
      state.ResumeTiming();
    }
  }
  // Rotation syncs are not part of an append.
  const double syncs = static_cast<double>(fs.syncs.load() - syncs_before);
  const double writes = static_cast<double>(fs.writes.load() - writes_before);
  // Counts documents, whatever number of records the split produced.
  state.SetItemsProcessed(static_cast<int64_t>(batches * batch_size));
  state.SetBytesProcessed(static_cast<int64_t>(batches * batch_bytes));
  // Avoids dividing by zero when the very first append fails.
  if (batches > 0) {
    state.counters["syncs_per_batch"] = syncs / static_cast<double>(batches);
    state.counters["writes_per_batch"] = writes / static_cast<double>(batches);
  }
  // The writer goes first, while its directory and the file system it refers to still exist.
  writer.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_WalAppend)
    ->ArgNames({"docs", "sync"})  // sync: 2 none, 0 barrier, 1 full
    ->ArgsProduct({{1, 64, 4096}, {2, 0, 1}})
    ->MinTime(0.5)
    ->UseRealTime();
