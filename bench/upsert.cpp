// Upsert throughput and latency through the core write path.
//
//  - documents per second for batches of 1, 100 and 10,000 new documents
//    (d = 768, about 200 bytes of text) with no sync and with full sync;
//    the store is replaced by a fresh one (untimed) whenever its active
//    segment passes 20,000 rows, so the batches see a segment of similar
//    size;
//  - the latency of one single-document upsert as the active segment grows
//    (1k, 10k, 100k rows), no sync: every write copies the whole active
//    segment into a new accounted working copy before it appends.
//
// Stores live in scratch directories under the system's temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/upsert.h"

namespace {

using namespace qe;

constexpr uint64_t kDims = 768;
constexpr uint64_t kResetRows = 20000;

class ScratchStore {
 public:
  explicit ScratchStore(bool full_sync) : full_sync_(full_sync) { reopen(); }
  ~ScratchStore() { drop(); }

  void reopen() {
    drop();
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-bench-upsert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    OpenOptions options;
    options.durability_mode = full_sync_ ? 1 : 0;
    options.commit_tier = full_sync_ ? 2 : 0;
    auto opened = open_store(root_ + "/store", options, shared_os_file_system(), create_system_clock());
    if (!opened.ok()) std::abort();
    store_ = std::move(opened).value();
    rows_ = 0;
  }

  Store& store() { return *store_; }
  uint64_t rows() const { return rows_; }
  uint64_t next_id() { return ++next_id_; }
  void added(uint64_t n) { rows_ += n; }

 private:
  void drop() {
    if (store_) (void)store_->close_store();
    store_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  bool full_sync_;
  std::string root_;
  std::unique_ptr<Store> store_;
  uint64_t rows_ = 0;
  uint64_t next_id_ = 0;
};

std::vector<float> unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  double sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += double(x) * x;
  }
  for (float& x : v) x = float(x / std::sqrt(sum));
  return v;
}

std::vector<WriteDocument> make_batch(ScratchStore& scratch, uint64_t count, std::mt19937_64& rng) {
  static const std::string text =
      "A short note about a document in the store, written so that every row carries roughly two hundred bytes "
      "of text, the size of a title with a sentence or two of summary beside it.....";
  std::vector<WriteDocument> batch(count);
  for (WriteDocument& d : batch) {
    d.record.id = doc_id_from_halves(0, scratch.next_id());
    d.record.revision = 1;
    d.record.vector = unit_vector(rng);
    d.record.metadata = std::string();
    d.record.timestamp = 1700000000;
    d.record.text = Bytes(text.begin(), text.end());
  }
  return batch;
}

void write_batch(benchmark::State& state, ScratchStore& scratch, std::vector<WriteDocument> batch) {
  const uint64_t n = batch.size();
  auto written = upsert_documents(scratch.store(), WriteRequest{std::nullopt, std::move(batch)});
  if (!written.ok()) {
    state.SkipWithError(written.error().message().c_str());
    return;
  }
  scratch.added(n);
}

void BM_UpsertBatch(benchmark::State& state) {
  const uint64_t batch_size = static_cast<uint64_t>(state.range(0));
  const bool full_sync = state.range(1) != 0;
  ScratchStore scratch(full_sync);
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    state.PauseTiming();
    if (scratch.rows() + batch_size > kResetRows) scratch.reopen();
    std::vector<WriteDocument> batch = make_batch(scratch, batch_size, rng);
    state.ResumeTiming();
    write_batch(state, scratch, std::move(batch));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch_size));
  state.counters["active_rows"] = double(scratch.store().active_slot().value().segment->row_count());
  state.SetLabel(full_sync ? "full sync" : "no sync");
}
BENCHMARK(BM_UpsertBatch)
    ->ArgNames({"batch", "full_sync"})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({10000, 0})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SingleUpsertLatency(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  ScratchStore scratch(false);
  std::mt19937_64 rng(7);
  while (scratch.rows() < rows) {
    const uint64_t n = std::min<uint64_t>(10000, rows - scratch.rows());
    write_batch(state, scratch, make_batch(scratch, n, rng));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<WriteDocument> one = make_batch(scratch, 1, rng);
    state.ResumeTiming();
    write_batch(state, scratch, std::move(one));
  }
  state.counters["active_rows"] = double(scratch.store().active_slot().value().segment->row_count());
}
BENCHMARK(BM_SingleUpsertLatency)
    ->ArgName("rows")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
