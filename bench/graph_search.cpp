// One graph search per query, one thread, against the exact answer:
// recall@10 and queries/s at several beam widths, on a 200k x 128 and a
// 100k x 768 segment whose graph the flat build made (max degree 64, target
// degree 48, construction width 200), side by side with hnswlib (M = 32,
// efConstruction = 200) on the same rows and queries.
//
// Our search per query: the segment's cached region, the width, the query
// in code space, a scratch checkout, the beam search, the rescoring hand-off,
// exact rescoring and the assembled (distance, row) list, all into reused
// buffers. "queries/s" is per CPU second of the searching thread.
// "allocs/query" counts every operator new during the timed
// loop (hnswlib's own result queue included on its side).
//
// The rows are embedding-like: 64-dimensional clustered latents mapped to d
// dimensions by a fixed random matrix, plus small noise. Built graphs, the
// hnswlib indexes and the exact answers are cached under
// /tmp/qe-bench-graph-search (delete it to rebuild). QE_BENCH_GRAPH_SCALE=N
// divides both row counts by N for a quick run; QE_BENCH_GRAPH_WIDTHS="96,135"
// replaces the list of widths (efSearch on hnswlib's side).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "../tests/graph/graph_test_support.h"
#include "graph/segment_graph_attach.h"
#include "support/segment_graph_searcher.h"
#ifdef QE_BENCH_HNSWLIB
#include "comparison/hnsw_index.h"
#endif

// ---- allocation counting ----
// Every operator new goes to malloc, so every delete frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace qe;

constexpr uint32_t kK = 10;
constexpr uint32_t kQueries = 500;
const std::string kCacheRoot = "/tmp/qe-bench-graph-search";

struct Shape {
  uint32_t rows;
  uint32_t dims;
};

Shape shape(int64_t index) {
  const uint32_t scale = qe_bench::row_scale("QE_BENCH_GRAPH_SCALE");
  const Shape shapes[] = {{200000, 128}, {100000, 768}};
  return {shapes[index].rows / scale, shapes[index].dims};
}

std::vector<float> embedding_like(uint32_t n, uint32_t d, uint64_t seed) {
  constexpr uint32_t kLatent = 64, kClusters = 256;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::mt19937_64 fixed(12345);  // the map and the centres are the same for rows and queries
  std::vector<float> map(size_t{d} * kLatent), centres(size_t{kClusters} * kLatent);
  for (float& v : map) v = normal(fixed) / std::sqrt(float{kLatent});
  for (float& v : centres) v = normal(fixed);
  std::vector<float> out(size_t{n} * d);
  std::vector<float> z(kLatent);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t c = static_cast<uint32_t>(rng() % kClusters);
    for (uint32_t j = 0; j < kLatent; ++j) z[j] = centres[size_t{c} * kLatent + j] + 0.35f * normal(rng);
    for (uint32_t i = 0; i < d; ++i) {
      float s = 0;
      for (uint32_t j = 0; j < kLatent; ++j) s += map[size_t{i} * kLatent + j] * z[j];
      out[size_t{r} * d + i] = s + 0.02f * normal(rng);
    }
  }
  return out;
}

template <class T>
bool read_cached(const std::string& path, std::vector<T>& out, size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(count);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<size_t>(in.gcount()) == count * sizeof(T);
}

template <class T>
void write_cached(const std::string& path, const std::vector<T>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

std::vector<uint32_t> exact_top_k(const std::vector<float>& rows, const std::vector<float>& queries, uint32_t d) {
  const size_t n = rows.size() / d;
  std::vector<uint32_t> out;
  std::vector<std::pair<float, uint32_t>> best;
  for (uint32_t q = 0; q < kQueries; ++q) {
    const float* query = queries.data() + size_t{q} * d;
    best.clear();
    for (size_t r = 0; r < n; ++r) {
      const float* row = rows.data() + r * d;
      float s = 0;
      for (uint32_t i = 0; i < d; ++i) {
        const float diff = query[i] - row[i];
        s += diff * diff;
      }
      if (best.size() < kK || s < best.back().first) {
        if (best.size() == kK) best.pop_back();
        best.insert(std::upper_bound(best.begin(), best.end(), std::make_pair(s, uint32_t(r))),
                    {s, static_cast<uint32_t>(r)});
      }
    }
    for (const auto& b : best) out.push_back(b.second);
  }
  return out;
}

struct Dataset {
  Shape shape{};
  std::vector<float> rows, queries;
  std::vector<uint32_t> truth;  // kK per query
  graph_testing::ScratchDirectory scratch;
  std::shared_ptr<SealedSegment> segment;
  double graph_build_seconds = 0;
#ifdef QE_BENCH_HNSWLIB
  std::unique_ptr<qe_bench::HnswIndex> hnsw;
#endif
  std::string error;
};

std::shared_ptr<SealedSegment> load_or_build_graph(Dataset& ds, const std::string& dir) {
  const SegmentId graph_id = graph_testing::make_segment_id(201);
  const std::string graph_file = dir + "/" + format_segment_file_name(graph_id);
  if (std::filesystem::exists(graph_file)) {
    auto opened = open_segment_file(os_file_system(), graph_file, graph_id);
    if (opened.ok()) return std::move(opened).value();
  }
  const SegmentId plain_id = graph_testing::make_segment_id(200);
  auto plain = graph_testing::write_bit4_segment(ds.scratch.path(), plain_id, ds.rows, ds.shape.dims, true);
  if (!plain) {
    ds.error = "could not write the segment";
    return nullptr;
  }
  GraphBuildRequest request = graph_testing::test_request(ds.scratch.path(), plain_id);
  request.max_degree = 64;
  request.target_degree = 48;
  request.construction_width = 200;
  const auto start = std::chrono::steady_clock::now();
  auto built = build_flat_vamana_graph(graph_testing::test_environment(), *plain, request);
  if (!built.ok()) {
    ds.error = built.error().message();
    return nullptr;
  }
  ds.graph_build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto meta = rewrite_segment_with_graph_region(built->region.bytes, os_file_system(), dir, *plain, graph_id,
                                                SyncMode::None, SyncMode::None);
  if (!meta.ok()) {
    ds.error = meta.error().message();
    return nullptr;
  }
  auto opened = open_segment_file(os_file_system(), graph_file, graph_id);
  if (!opened.ok()) {
    ds.error = opened.error().message();
    return nullptr;
  }
  return std::move(opened).value();
}

Dataset& dataset(int64_t index) {
  static std::map<int64_t, std::unique_ptr<Dataset>> datasets;
  auto& slot = datasets[index];
  if (slot) return *slot;
  slot = std::make_unique<Dataset>();
  Dataset& ds = *slot;
  ds.shape = shape(index);
  const uint32_t d = ds.shape.dims;
  const std::string dir = kCacheRoot + "/" + std::to_string(ds.shape.rows) + "x" + std::to_string(d);
  std::filesystem::create_directories(dir);
  ds.rows = embedding_like(ds.shape.rows, d, 1);
  ds.queries = embedding_like(kQueries, d, 2);
  if (!read_cached(dir + "/truth.u32", ds.truth, size_t{kQueries} * kK)) {
    ds.truth = exact_top_k(ds.rows, ds.queries, d);
    write_cached(dir + "/truth.u32", ds.truth);
  }
  install_graph_node_region_support();
  ds.segment = load_or_build_graph(ds, dir);
#ifdef QE_BENCH_HNSWLIB
  ds.hnsw = qe_bench::HnswIndex::load_or_build(dir + "/hnsw-m32-efc200.bin", ds.rows.data(), ds.shape.rows, d, 32,
                                               200);
#endif
  return ds;
}

double recall_of(const Dataset& ds, uint32_t q, const uint32_t* found, size_t count) {
  return qe_bench::recall_at_k(ds.truth.data() + size_t{q} * kK, kK, found, count);
}

void report(benchmark::State& state, const Dataset& ds, double recall_sum, uint64_t allocations) {
  const double searches = static_cast<double>(state.iterations()) * kQueries;
  state.counters["recall@10"] = recall_sum / searches;
  state.counters["queries/s"] = benchmark::Counter(searches, benchmark::Counter::kIsRate);
  state.counters["allocs/query"] = static_cast<double>(allocations) / searches;
  state.counters["rows"] = ds.shape.rows;
  state.counters["dims"] = ds.shape.dims;
}

void BM_QeGraphSearch(benchmark::State& state) {
  Dataset& ds = dataset(state.range(0));
  if (!ds.segment) {
    state.SkipWithError(ds.error.c_str());
    return;
  }
  const uint32_t d = ds.shape.dims;
  const uint64_t ef = static_cast<uint64_t>(state.range(1));
  if (ds.graph_build_seconds > 0) state.counters["graph_build_s"] = ds.graph_build_seconds;
  qe_bench::SegmentGraphSearcher searcher(*ds.segment, d, kK, ef);
  const auto search = [&](uint32_t q) { return searcher.search(ds.queries.data() + size_t{q} * d, q); };
  const RescoredGraphResult& result = searcher.result();

  // One untimed pass warms the scratch and the caches.
  for (uint32_t q = 0; q < kQueries; ++q)
    if (!search(q)) {
      state.SkipWithError(searcher.failure().c_str());
      return;
    }
  double recall_sum = 0;
  uint32_t found[kK];
  // The search's own work, summed over the timed queries: the same beam on
  // the same graph gives the same sums whatever its speed.
  double expansions = 0, scored = 0, visited = 0, pushes = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (uint32_t q = 0; q < kQueries; ++q) {
      if (!search(q)) {
        state.SkipWithError(searcher.failure().c_str());
        return;
      }
      for (size_t i = 0; i < result.rows.size(); ++i) found[i] = result.rows[i].row;
      recall_sum += recall_of(ds, q, found, result.rows.size());
      expansions += static_cast<double>(result.counters.expansions);
      scored += static_cast<double>(result.counters.scored_candidates);
      visited += static_cast<double>(result.counters.visited_nodes);
      pushes += static_cast<double>(result.counters.frontier_pushes);
    }
  }
  report(state, ds, recall_sum, g_allocations.load() - allocations_before);
  const double searches = static_cast<double>(state.iterations()) * kQueries;
  state.counters["expanded/query"] = expansions / searches;
  state.counters["scored/query"] = scored / searches;
  state.counters["visited/query"] = visited / searches;
  state.counters["pushed/query"] = pushes / searches;
}

#ifdef QE_BENCH_HNSWLIB
void BM_HnswlibSearch(benchmark::State& state) {
  Dataset& ds = dataset(state.range(0));
  const uint32_t d = ds.shape.dims;
  if (ds.hnsw->build_seconds() > 0) state.counters["graph_build_s"] = ds.hnsw->build_seconds();
  ds.hnsw->set_ef(static_cast<uint32_t>(state.range(1)));
  std::vector<uint32_t> found;
  found.reserve(kK);
  for (uint32_t q = 0; q < kQueries; ++q) ds.hnsw->search(ds.queries.data() + size_t{q} * d, kK, found);
  double recall_sum = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (uint32_t q = 0; q < kQueries; ++q) {
      ds.hnsw->search(ds.queries.data() + size_t{q} * d, kK, found);
      recall_sum += recall_of(ds, q, found.data(), found.size());
    }
  }
  report(state, ds, recall_sum, g_allocations.load() - allocations_before);
}
#endif

// The widths to measure: QE_BENCH_GRAPH_WIDTHS (comma-separated) or the
// default list.
std::vector<int64_t> width_list() {
  std::vector<int64_t> out;
  if (const char* text = std::getenv("QE_BENCH_GRAPH_WIDTHS")) {
    for (char* end = nullptr;; text = end + 1) {
      const long long value = std::strtoll(text, &end, 10);
      if (end == text) break;
      if (value > 0) out.push_back(value);
      if (*end != ',') break;
    }
  }
  if (out.empty()) out = {10, 16, 32, 64, 128, 256};
  return out;
}

void widths(benchmark::internal::Benchmark* b) {
  for (int64_t data : {0, 1})
    for (int64_t ef : width_list()) b->Args({data, ef});
  // Rates are per CPU second of the one searching thread: on a shared
  // machine, wall time also counts other processes' turns.
  b->ArgNames({"data", "ef"})->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_QeGraphSearch)->Apply(widths);
#ifdef QE_BENCH_HNSWLIB
BENCHMARK(BM_HnswlibSearch)->Apply(widths);
#endif

}  // namespace
