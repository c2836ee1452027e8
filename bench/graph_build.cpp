// Flat graph build: rows per second on one thread, and the bytes the build
// writes to its checkpoints (none for a build that runs to the end within
// the save interval; the counter "every_batch_bytes" is what writing after
// every batch of 64 would cost). GraphQuality20k builds 20k clustered rows and counts the
// queries whose true nearest neighbour a greedy search from the entry seeds
// reaches at the construction width.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "../tests/graph/graph_test_support.h"

namespace {

using namespace qe;
using namespace qe::graph_testing;

// Measures the flat graph build for speed and for the quality of its result. BM_FlatBuild times
// builds of a segment written beforehand and reads the checkpoint counters from the statistics
// object handed to the environment. BM_GraphQuality20k builds a graph, finds each query's true
// nearest row by brute force, and checks whether beam_search arrives at that row. Its search and
// brute-force work run inside the timed loop, so its time is not a build time.
void BM_FlatBuild(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const auto d = static_cast<uint32_t>(state.range(1));
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(1);
  auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(n, d, 64, 3), d, false);
  if (segment == nullptr) {
    state.SkipWithError("segment");
    return;
  }
  GraphBuildRequest request = test_request(dir.path(), id);
  request.max_degree = 64;
  request.target_degree = 48;
  GraphBuildStatistics statistics;
  GraphBuildEnvironment env = test_environment(&statistics);
  env.file_sync = SyncMode::None;
  for (auto _ : state) {
    // Cleared for each build, so the checkpoint counters describe the last build and not a sum.
    statistics = {};
    auto built = build_flat_vamana_graph(env, *segment, request);
    if (!built.ok()) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(built->region.bytes.data());
  }
  // Integer division rounded up, so a partial last batch counts: 30000 rows give 30063 / 64 = 469.
  const double batches = (n + 63) / 64;
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["checkpoint_bytes"] = static_cast<double>(statistics.checkpoint_bytes);
  state.counters["checkpoint_writes"] = static_cast<double>(statistics.checkpoint_writes);
  state.counters["every_batch_bytes"] = batches * ((4.0 * 64 + 1) * n + 88);
}
BENCHMARK(BM_FlatBuild)
    ->Args({30000, 128})
    ->Args({30000, 768})
    ->Args({100000, 128})
    ->Args({100000, 768})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Best-first search: it keeps the `width` nearest nodes found so far, expands the nearest one not
// yet expanded, and stops when all that remain are expanded. Returns their ids, nearest first.
// `seen` needs one element per node and must start zeroed.
std::vector<uint32_t> beam_search(const GraphNodeRegion& region, const std::vector<float>& rows, uint32_t d,
                                  const float* query, uint32_t width, std::vector<uint32_t>& seen) {
  // Each call stamps visited nodes with a new number, so `seen` can be reused across queries
  // without clearing. Counting starts at 1, which keeps 0 free for "never visited".
  static uint32_t epoch = 0;
  ++epoch;
  const auto distance = [&](uint32_t r) {
    double s = 0;
    for (uint32_t i = 0; i < d; ++i) {
      const double diff = double{query[i]} - rows[size_t{r} * d + i];
      s += diff * diff;
    }
    return s;
  };
  struct Entry {
    double distance;
    uint32_t id;
    bool expanded;
  };
  std::vector<Entry> beam;
  // The search starts from all flagged seeds at once; without any, the beam is empty and the
  // result is too.
  for (uint32_t i = 0; i < region.node_count; ++i) {
    if (view_node_block(region, i)->flags & kNodeFlagEntrySeed) {
      seen[i] = epoch;
      beam.push_back({distance(i), i, false});
    }
  }
  for (;;) {
    std::sort(beam.begin(), beam.end(), [](const Entry& a, const Entry& b) { return a.distance < b.distance; });
    // Must follow the sort, so that the farthest entries are the ones cut. They stay marked as
    // seen and cannot come back.
    if (beam.size() > width) beam.resize(width);
    auto next = std::find_if(beam.begin(), beam.end(), [](const Entry& e) { return !e.expanded; });
    if (next == beam.end()) break;
    next->expanded = true;
    // next->id has to be read before the loop below: push_back may reallocate the beam and leave
    // `next` dangling.
    auto block = view_node_block(region, next->id);
    for (uint32_t k = 0; k < block->degree; ++k) {
      const uint32_t u = block->slot(k);
      // Marked when added, not when expanded, so a node enters the beam at most once and the
      // search must end.
      if (seen[u] != epoch) {
        seen[u] = epoch;
        beam.push_back({distance(u), u, false});
      }
    }
  }
  std::vector<uint32_t> ids;
  for (const Entry& e : beam) ids.push_back(e.id);
  return ids;
}

void BM_GraphQuality20k(benchmark::State& state) {
  const uint32_t n = 20000, d = 64, queries = 500;
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(2);
  // Rows and queries come from one call, so the queries belong to the same clustered set, yet the
  // last 500 vectors are kept out of the graph.
  const std::vector<float> all = clustered_vectors(n + queries, d, 100, 7);
  const std::vector<float> rows(all.begin(), all.begin() + size_t{n} * d);
  auto segment = write_bit4_segment(dir.path(), id, rows, d, false);
  GraphBuildRequest request = test_request(dir.path(), id);
  double found = 0;
  for (auto _ : state) {
    auto built = build_flat_vamana_graph(test_environment(), *segment, request);
    if (!built.ok()) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    auto region = validate_graph_node_blocks(built->region.bytes);
    std::vector<uint32_t> seen(n, 0);
    found = 0;
    for (uint32_t q = 0; q < queries; ++q) {
      // Query q follows the indexed rows: q = 3 starts at float 20003 * 64 = 1280192.
      const float* query = all.data() + size_t{n + q} * d;
      uint32_t truth = 0;
      double best = 1e300;
      for (uint32_t r = 0; r < n; ++r) {
        double s = 0;
        for (uint32_t i = 0; i < d; ++i) {
          const double diff = double{query[i]} - rows[size_t{r} * d + i];
          s += diff * diff;
        }
        // The strict comparison keeps the lowest row number when distances tie.
        if (s < best) best = s, truth = r;
      }
      const auto result = beam_search(*region, rows, d, query, request.construction_width, seen);
      // A hit anywhere in the final beam counts, not just in first place; 450 hits out of 500
      // report 0.9.
      if (std::find(result.begin(), result.end(), truth) != result.end()) ++found;
    }
  }
  state.counters["recall_at_width"] = found / queries;
}
BENCHMARK(BM_GraphQuality20k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
