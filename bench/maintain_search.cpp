// The road to approximate search, end to end through the C API: open a store
// with an epoch, ingest clustered rows, seal, then qe_maintain until it
// reports complete (graph build and refinement); against hnswlib (M = 32,
// efConstruction = 200, one thread) on the same rows in the same run.
//
// Reported per data set (200k x 128 and 100k x 768 Gaussian clusters, exact
// answers by brute force in double precision):
//  - build: seconds of qe_maintain until complete and the bytes it wrote
//    (write(2) bytes of the process, checkpoints included), against
//    hnswlib's build seconds;
//  - search: recall@10 and queries/s per beam width / efSearch, one thread,
//    per CPU second. Our side searches the maintained segment through the
//    graph search internals (qe_search is not on this branch yet);
//  - resident bytes per vector: ours is the graph region (node blocks of
//    4-bit codes and neighbours, what the beam search keeps hot) per row,
//    with the whole segment file per row beside it; hnswlib's is its index
//    (full vectors and links) per row.
// QE_BENCH_MAINTAIN_SCALE=N divides the row counts by N for a quick run;
// QE_BENCH_MAINTAIN_SHAPES="40000x128,30000x768" replaces the two shapes
// (a graph needs at least 30,000 rows). QE_BENCH_MAINTAIN_CALL_SECONDS=N gives
// each qe_maintain call N seconds instead of 60 (each call that stops short
// publishes or checkpoints what it finished, so fewer calls write less).
//
// BM_MaintainBuildCost puts the costs of getting there side by side, from
// one run: bytes written by qe_maintain per byte of the final segment file,
// its seconds against hnswlib's single-thread build, and the peak resident
// growth of each build per vector. Each build runs in a child process of its
// own (the store's qe_maintain calls after the parent's ingest and seal;
// hnswlib's build, which the parent then loads from its saved file), whose
// high-water mark (VmHWM) less its resident set at the start is the growth:
// the high-water mark of a running process cannot be reset here.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "../tests/graph/graph_test_support.h"
#include "graph/graph_node_region.h"
#include "manifest/manifest_file.h"
#include "qe.h"
#include "segment/row_subset_rewriter.h"
#include "segment/segment_layout.h"
#include "support/segment_graph_searcher.h"
#ifdef QE_BENCH_HNSWLIB
#include "comparison/hnsw_index.h"
#endif

namespace {

using namespace qe;

constexpr uint32_t kK = 10;
constexpr uint32_t kQueries = 300;

struct Shape {
  uint32_t rows;
  uint32_t dims;
};

Shape shape(int64_t index) {
  if (const char* text = std::getenv("QE_BENCH_MAINTAIN_SHAPES")) {
    Shape parsed[2] = {};
    if (std::sscanf(text, "%ux%u,%ux%u", &parsed[0].rows, &parsed[0].dims, &parsed[1].rows, &parsed[1].dims) == 4)
      return parsed[index];
  }
  const uint32_t scale = qe_bench::row_scale("QE_BENCH_MAINTAIN_SCALE");
  const Shape shapes[] = {{200000, 128}, {100000, 768}};
  return {shapes[index].rows / scale, shapes[index].dims};
}

uint64_t call_budget_ns() {
  uint64_t seconds = 60;
  if (const char* text = std::getenv("QE_BENCH_MAINTAIN_CALL_SECONDS")) seconds = std::strtoull(text, nullptr, 10);
  return (seconds == 0 ? 60 : seconds) * 1000000000ull;
}

uint64_t process_write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// The process's resident set (VmRSS) or its high-water mark (VmHWM), bytes.
uint64_t resident_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
  return 0;
}

// What a measured child process reports back to the parent.
struct ChildReport {
  double seconds = 0;
  uint64_t calls = 0;
  uint64_t bytes_written = 0;
  uint64_t peak_growth = 0;  // VmHWM at the end less VmRSS at the start
  char error[256] = {};
};

// Runs `work` (which fills seconds, calls, bytes and error) in a forked child
// and returns its report with the child's peak resident growth. The child
// leaves through _exit, so the parent's objects are never destroyed twice.
template <class Work>
ChildReport run_in_child(Work work) {
  ChildReport report;
  int fds[2];
  if (::pipe(fds) != 0) {
    std::snprintf(report.error, sizeof report.error, "pipe failed");
    return report;
  }
  // Free heap pages go back to the system first: the child's high-water mark
  // starts at its resident set at the fork, and a page the build reuses from
  // the heap must count as the build's.
  ::malloc_trim(0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildReport child;
    const uint64_t resident_before = resident_bytes("VmRSS");
    work(child);
    child.peak_growth = resident_bytes("VmHWM") - resident_before;
    const ssize_t sent = ::write(fds[1], &child, sizeof child);
    ::_exit(sent == static_cast<ssize_t>(sizeof child) ? 0 : 1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    std::snprintf(report.error, sizeof report.error, "fork failed");
    return report;
  }
  const ssize_t received = ::read(fds[0], &report, sizeof report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (received != static_cast<ssize_t>(sizeof report) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report = {};
    std::snprintf(report.error, sizeof report.error, "the measured child process failed");
  }
  return report;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Dataset {
  Shape shape{};
  std::vector<float> rows, queries;
  std::vector<uint32_t> truth;
  graph_testing::ScratchDirectory scratch;
  std::shared_ptr<SealedSegment> segment;
  double maintain_seconds = 0;
  uint64_t maintain_calls = 0;
  uint64_t bytes_written = 0;
  uint64_t segment_file_bytes = 0;
  double peak_growth_bytes_per_row = 0;
  double graph_region_bytes_per_row = 0;
  double file_bytes_per_row = 0;
#ifdef QE_BENCH_HNSWLIB
  std::unique_ptr<qe_bench::HnswIndex> hnsw;
  double hnsw_bytes_per_row = 0;
  double hnsw_build_seconds = 0;
  double hnsw_peak_growth_bytes_per_row = 0;
#endif
  std::string error;
};

std::vector<uint32_t> exact_top_k(const std::vector<float>& rows, const std::vector<float>& queries, uint32_t d) {
  const size_t n = rows.size() / d;
  std::vector<uint32_t> out;
  std::vector<std::pair<double, uint32_t>> scored(n);
  for (uint32_t q = 0; q < kQueries; ++q) {
    const float* query = queries.data() + size_t{q} * d;
    for (size_t r = 0; r < n; ++r) {
      const float* row = rows.data() + r * d;
      double s = 0;
      for (uint32_t i = 0; i < d; ++i) {
        const double diff = double{query[i]} - double{row[i]};
        s += diff * diff;
      }
      scored[r] = {s, static_cast<uint32_t>(r)};
    }
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
    for (uint32_t i = 0; i < kK; ++i) out.push_back(scored[i].second);
  }
  return out;
}

// Opens the store with a declared epoch, writes every row (ts = row number,
// doc id low half = row number), seals, and runs qe_maintain until complete.
bool build_through_c_api(Dataset& ds) {
  const std::string path = ds.scratch.path() + "/store";
  qe_open_request open{};
  open.abi_size = sizeof open;
  open.path = path.c_str();
  open.path_length = path.size();
  open.memory_budget = UINT64_MAX;
  open.temporary_memory_budget = UINT64_MAX;
  qe_model_descriptor model{};
  model.model_id = "bench";
  model.model_id_length = 5;
  model.model_version = "1";
  model.model_version_length = 1;
  model.dims = ds.shape.dims;
  model.runtime = 3;
  model.compute_units = 1;
  qe_epoch_request epoch{};
  epoch.abi_size = sizeof epoch;
  epoch.document_model = model;
  epoch.query_model = model;
  uint64_t handle = 0;
  const auto message = [&](const char* step) {
    size_t length = 0;
    std::string text(512, '\0');
    qe_last_error_message(handle, text.data(), text.size(), &length);
    text.resize(std::min(length, text.size()));
    return std::string(step) + ": " + text;
  };
  auto fail = [&](const char* step) {
    ds.error = message(step);
    return false;
  };
  if (qe_open_with_epoch(&open, &epoch, &handle) != QE_OK) return fail("open");
  const uint32_t d = ds.shape.dims;
  constexpr uint32_t kBatch = 5000;
  std::vector<qe_upsert_document> docs(kBatch);
  for (uint32_t start = 0; start < ds.shape.rows; start += kBatch) {
    const uint32_t count = std::min(kBatch, ds.shape.rows - start);
    for (uint32_t i = 0; i < count; ++i) {
      qe_upsert_document& doc = docs[i];
      doc = {};
      doc.abi_size = sizeof doc;
      doc.document.abi_size = sizeof doc.document;
      doc.document.doc_id_low = start + i;
      doc.document.revision = 1;
      doc.document.timestamp = start + i;
      doc.document.vector = ds.rows.data() + size_t{start + i} * d;
      doc.document.vector_len = d;
    }
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = docs.data();
    request.document_count = count;
    request.dimension = d;
    qe_write_result written{};
    written.abi_size = sizeof written;
    if (qe_upsert(handle, &request, &written) != QE_OK) return fail("upsert");
  }
  qe_seal_request seal{16, 0, 0};
  qe_seal_result sealed{16, 0, 0};
  if (qe_seal(handle, &seal, &sealed) != QE_OK) return fail("seal");
  qe_close(handle);

  // The maintenance in a child process of its own, from a fresh open.
  const ChildReport maintained = run_in_child([&](ChildReport& out) {
    const auto stop = [&](const char* step) {
      std::snprintf(out.error, sizeof out.error, "%s", message(step).c_str());
    };
    if (qe_open_with_epoch(&open, &epoch, &handle) != QE_OK) return stop("reopen");
    const uint64_t written_before = process_write_bytes();
    const auto start = std::chrono::steady_clock::now();
    qe_maintain_result result{};
    do {
      qe_maintain_request request{24, 0, call_budget_ns(), UINT64_MAX};
      result = {};
      result.abi_size = sizeof result;
      if (qe_maintain(handle, &request, &result) != QE_OK) return stop("maintain");
      ++out.calls;
    } while (result.outcome != 0);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.bytes_written = process_write_bytes() - written_before;
    qe_close(handle);
  });
  if (maintained.error[0] != '\0') return ds.error = maintained.error, false;
  ds.maintain_seconds = maintained.seconds;
  ds.maintain_calls = maintained.calls;
  ds.bytes_written = maintained.bytes_written;
  ds.peak_growth_bytes_per_row = static_cast<double>(maintained.peak_growth) / ds.shape.rows;

  // The maintained segment, opened for searching.
  auto manifest = read_manifest_file(os_file_system(), path + "/manifest.qe", UINT64_MAX);
  if (!manifest.ok() || manifest->segments.size() != 1) return ds.error = "expected one segment", false;
  const SegmentMeta& meta = manifest->segments[0];
  auto opened = open_segment_file(os_file_system(), path + "/" + format_segment_file_name(meta.id), meta.id);
  if (!opened.ok()) return ds.error = opened.error().message(), false;
  ds.segment = std::move(opened).value();
  const RegionEntry* graph = find_region_entry(ds.segment->header(), RegionKind::GraphNodeBlocks);
  if (graph == nullptr) return ds.error = "the maintained segment has no graph", false;
  ds.graph_region_bytes_per_row = static_cast<double>(graph->length) / ds.shape.rows;
  ds.file_bytes_per_row = static_cast<double>(meta.file_size) / ds.shape.rows;
  ds.segment_file_bytes = meta.file_size;
  return true;
}

Dataset& dataset(int64_t index) {
  static std::map<int64_t, std::unique_ptr<Dataset>> datasets;
  auto& slot = datasets[index];
  if (slot) return *slot;
  slot = std::make_unique<Dataset>();
  Dataset& ds = *slot;
  ds.shape = shape(index);
  const std::vector<float> all = graph_testing::clustered_vectors(ds.shape.rows + kQueries, ds.shape.dims, 256, 7 + index);
  ds.rows.assign(all.begin(), all.begin() + size_t{ds.shape.rows} * ds.shape.dims);
  ds.queries.assign(all.begin() + size_t{ds.shape.rows} * ds.shape.dims, all.end());
  ds.truth = exact_top_k(ds.rows, ds.queries, ds.shape.dims);
  return ds;
}

// Each side builds on first use, so either can be run alone.
Dataset& maintained(int64_t index) {
  Dataset& ds = dataset(index);
  if (!ds.segment && ds.error.empty()) {
    install_graph_node_region_support();
    build_through_c_api(ds);
  }
  return ds;
}

#ifdef QE_BENCH_HNSWLIB
Dataset& hnsw_indexed(int64_t index) {
  Dataset& ds = dataset(index);
  if (!ds.hnsw) {
    // Built and saved in a child process of its own, then loaded here.
    const std::string hnsw_path = ds.scratch.path() + "/hnsw.bin";
    const ChildReport built = run_in_child([&](ChildReport& out) {
      auto index = qe_bench::HnswIndex::load_or_build(hnsw_path, ds.rows.data(), ds.shape.rows, ds.shape.dims, 32, 200);
      out.seconds = index->build_seconds();
    });
    ds.hnsw_peak_growth_bytes_per_row = static_cast<double>(built.peak_growth) / ds.shape.rows;
    ds.hnsw = qe_bench::HnswIndex::load_or_build(hnsw_path, ds.rows.data(), ds.shape.rows, ds.shape.dims, 32, 200);
    // A failed child leaves the build to this process (and no peak).
    ds.hnsw_build_seconds = built.error[0] == '\0' ? built.seconds : ds.hnsw->build_seconds();
    ds.hnsw_bytes_per_row = static_cast<double>(std::filesystem::file_size(hnsw_path)) / ds.shape.rows;
  }
  return ds;
}
#endif

double recall_of(const Dataset& ds, uint32_t q, const uint32_t* found, size_t count) {
  return qe_bench::recall_at_k(ds.truth.data() + size_t{q} * kK, kK, found, count);
}

void report(benchmark::State& state, const Dataset& ds, double recall_sum, double cpu_seconds) {
  const double searches = static_cast<double>(state.iterations()) * kQueries;
  state.counters["recall@10"] = recall_sum / searches;
  state.counters["queries/cpu_s"] = searches / cpu_seconds;
  state.counters["rows"] = ds.shape.rows;
  state.counters["dims"] = ds.shape.dims;
}

// The maintained segment's rows are renumbered; its document ids (doc id low
// half = original row) map results back.
std::vector<uint32_t> original_rows(const SealedSegment& segment, uint32_t rows) {
  std::vector<uint64_t> all(rows);
  for (uint32_t r = 0; r < rows; ++r) all[r] = r;
  auto versions = collect_document_versions_for_rows(segment, all);
  std::vector<uint32_t> out(rows);
  if (!versions.ok()) return out;
  for (uint32_t r = 0; r < rows; ++r) out[r] = static_cast<uint32_t>(load_u64(versions->doc_ids[r].data()));
  return out;
}

void BM_QeMaintainedSearch(benchmark::State& state) {
  Dataset& ds = maintained(state.range(0));
  if (!ds.segment) {
    state.SkipWithError(ds.error.c_str());
    return;
  }
  state.counters["maintain_s"] = ds.maintain_seconds;
  state.counters["maintain_calls"] = static_cast<double>(ds.maintain_calls);
  state.counters["written_MB"] = ds.bytes_written / 1e6;
  state.counters["graph_B/vec"] = ds.graph_region_bytes_per_row;
  state.counters["file_B/vec"] = ds.file_bytes_per_row;
  const uint32_t d = ds.shape.dims;
  const uint64_t ef = static_cast<uint64_t>(state.range(1));
  SealedSegment& segment = *ds.segment;
  static std::map<const SealedSegment*, std::vector<uint32_t>> mapping;
  if (!mapping.contains(&segment)) mapping[&segment] = original_rows(segment, ds.shape.rows);
  const std::vector<uint32_t>& original = mapping[&segment];
  qe_bench::SegmentGraphSearcher searcher(segment, d, kK, ef);
  const auto search = [&](uint32_t q) { return searcher.search(ds.queries.data() + size_t{q} * d, q); };
  const RescoredGraphResult& result = searcher.result();
  for (uint32_t q = 0; q < kQueries; ++q)
    if (!search(q)) return state.SkipWithError(searcher.failure().c_str());
  double recall_sum = 0, cpu = 0;
  uint32_t found[kK];
  for (auto _ : state) {
    const double begin = thread_cpu_seconds();
    for (uint32_t q = 0; q < kQueries; ++q) {
      if (!search(q)) return state.SkipWithError(searcher.failure().c_str());
      for (size_t i = 0; i < result.rows.size(); ++i) found[i] = original[result.rows[i].row];
      recall_sum += recall_of(ds, q, found, result.rows.size());
    }
    cpu += thread_cpu_seconds() - begin;
  }
  report(state, ds, recall_sum, cpu);
}

#ifdef QE_BENCH_HNSWLIB
void BM_HnswlibSearch(benchmark::State& state) {
  Dataset& ds = hnsw_indexed(state.range(0));
  const uint32_t d = ds.shape.dims;
  state.counters["build_s"] = ds.hnsw_build_seconds;
  state.counters["index_B/vec"] = ds.hnsw_bytes_per_row;
  ds.hnsw->set_ef(static_cast<uint32_t>(state.range(1)));
  std::vector<uint32_t> found;
  for (uint32_t q = 0; q < kQueries; ++q) ds.hnsw->search(ds.queries.data() + size_t{q} * d, kK, found);
  double recall_sum = 0, cpu = 0;
  for (auto _ : state) {
    const double begin = thread_cpu_seconds();
    for (uint32_t q = 0; q < kQueries; ++q) {
      ds.hnsw->search(ds.queries.data() + size_t{q} * d, kK, found);
      recall_sum += recall_of(ds, q, found.data(), found.size());
    }
    cpu += thread_cpu_seconds() - begin;
  }
  report(state, ds, recall_sum, cpu);
}
#endif

// The build costs of both sides from one run (see the top of the file).
void BM_MaintainBuildCost(benchmark::State& state) {
  Dataset& ds = maintained(state.range(0));
  if (!ds.segment) {
    state.SkipWithError(ds.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ds.segment.get());
  state.counters["rows"] = ds.shape.rows;
  state.counters["dims"] = ds.shape.dims;
  state.counters["maintain_s"] = ds.maintain_seconds;
  state.counters["maintain_calls"] = static_cast<double>(ds.maintain_calls);
  state.counters["written_per_segment_byte"] =
      static_cast<double>(ds.bytes_written) / static_cast<double>(std::max<uint64_t>(ds.segment_file_bytes, 1));
  state.counters["peak_B/vec"] = ds.peak_growth_bytes_per_row;
#ifdef QE_BENCH_HNSWLIB
  hnsw_indexed(state.range(0));
  state.counters["hnsw_build_s"] = ds.hnsw_build_seconds;
  state.counters["build_time_ratio"] = ds.maintain_seconds / std::max(ds.hnsw_build_seconds, 1e-9);
  state.counters["hnsw_peak_B/vec"] = ds.hnsw_peak_growth_bytes_per_row;
  state.counters["peak_ratio"] = ds.peak_growth_bytes_per_row / std::max(ds.hnsw_peak_growth_bytes_per_row, 1.0);
#endif
}
BENCHMARK(BM_MaintainBuildCost)->Arg(0)->Arg(1)->ArgName("data")->Iterations(1)->Unit(benchmark::kMillisecond);

void widths(benchmark::internal::Benchmark* b) {
  for (int64_t data : {0, 1})
    for (int64_t ef : {16, 32, 64, 128, 256}) b->Args({data, ef});
  b->ArgNames({"data", "ef"})->Iterations(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_QeMaintainedSearch)->Apply(widths);
#ifdef QE_BENCH_HNSWLIB
BENCHMARK(BM_HnswlibSearch)->Apply(widths);
#endif

}  // namespace
