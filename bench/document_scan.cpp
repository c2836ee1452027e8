// Pages per second of document scans at depth: page 1 against page 1,000 of
// 100 documents, in storage order, timestamp order and attribute order, over
// one store of QE_BENCH_SCAN_DOCS documents (1,000,000 by default) written in
// batches of 10,000 and sealed every 100,000 (timestamps rise with the id, so
// sealed segments cover disjoint time ranges; the attribute is random).
//
// The cursor of page 1,000 is found once by paging from the start (untimed);
// each iteration then reads that one page, as a host resuming there would.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "query/document_scan.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace {

using namespace qe;

constexpr uint64_t kLimit = 100;

uint64_t document_count() {
  const char* v = std::getenv("QE_BENCH_SCAN_DOCS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 1000000;
}

struct BenchStore {
  std::string root;
  std::unique_ptr<Store> store;
  ~BenchStore() {
    if (store) (void)store->close_store();
    store.reset();
    std::filesystem::remove_all(root);
  }
};

Store& bench_store() {
  static std::unique_ptr<BenchStore> s = [] {
    auto owned = std::make_unique<BenchStore>();
    BenchStore& b = *owned;
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-bench-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    b.root = pattern;
    auto schema = validate_column_definitions({{"rank", 1, ColumnType::U64, false}});
    auto opened = open_store(b.root + "/store", set_open_requested_schema(OpenOptions{}, schema.value()),
                             shared_os_file_system(), create_system_clock());
    if (!opened.ok()) std::abort();
    b.store = std::move(opened).value();
    std::mt19937_64 rng(7);
    const uint64_t n = document_count();
    for (uint64_t first = 0; first < n; first += 10000) {
      std::vector<WriteDocument> batch;
      for (uint64_t i = first; i < std::min(n, first + 10000); ++i) {
        WriteDocument d;
        d.record.id = doc_id_from_halves(0, i + 1);
        d.record.revision = 1;
        d.record.timestamp = static_cast<int64_t>(i);
        d.record.vector = {1.0f, 0.0f, 0.0f, 0.0f};
        d.record.attributes = {{1, TypedValue(uint64_t{rng()})}};
        d.record.attributes_given = true;
        batch.push_back(std::move(d));
      }
      if (!upsert_documents(*b.store, WriteRequest{std::nullopt, std::move(batch)}).ok()) std::abort();
      if ((first + 10000) % 100000 == 0 && !seal_active_segment(*b.store, nullptr, *b.store->file_system).ok())
        std::abort();
    }
    return owned;
  }();
  return *s->store;
}

ScanRequest request_for(ScanOrder order) {
  ScanRequest r;
  r.deadline = make_undeadlined_context(create_cancel_state());
  r.order = order;
  r.limit = kLimit;
  return r;
}

ScanOrder order_of(int64_t code) {
  switch (code) {
    case 1: return {ScanOrder::Kind::TimestampAscending};
    case 2: return {ScanOrder::Kind::TimestampDescending};
    case 3: return {ScanOrder::Kind::Attribute, 1, ScanDirection::Ascending};
    default: return {ScanOrder::Kind::Storage};
  }
}

// Args: order code (0 storage, 1 ts ascending, 2 ts descending, 3 attribute), page number.
void BM_ScanPageAtDepth(benchmark::State& state) {
  Store& store = bench_store();
  ScanRequest request = request_for(order_of(state.range(0)));
  for (int64_t page = 1; page < state.range(1); ++page) {
    auto p = scan_documents(store, request);
    if (!p.ok() || !p.value().next_cursor) {
      state.SkipWithError("store too small for this depth");
      return;
    }
    request.cursor = p.value().next_cursor;
  }
  for (auto _ : state) {
    auto p = scan_documents(store, request);
    if (!p.ok()) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(p.value().documents.data());
  }
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["documents"] = static_cast<double>(document_count());
}
BENCHMARK(BM_ScanPageAtDepth)
    ->ArgsProduct({{0, 1, 2}, {1, 1000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanPageAtDepth)->Args({3, 1})->Args({3, 1000})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
