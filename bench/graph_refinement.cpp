// Refinement passes: rows of work per second for each of the five passes on
// a built graph of n clustered rows (d = 64, R = 64, T = 48), one thread,
// one uninterrupted call with checkpoints every 64 rows.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "../tests/graph/refinement_support.h"

namespace {

using namespace qe;
using namespace qe::graph_testing;

// Times one refinement pass per run on a graph segment that built_graph() creates once for each
// row count. The scratch directory is held next to the segment, so it lasts as long as the cache
// entry that BM_RefinementPass borrows. The build happens before the timed loop.
struct BuiltGraph {
  std::unique_ptr<ScratchDirectory> dir;
  std::shared_ptr<SealedSegment> segment;
};

// References into a std::map survive later insertions, so callers may hold the result. A failed
// build is cached as a null segment too, which makes later runs of that size skip without trying
// again.
BuiltGraph& built_graph(uint32_t n) {
  static std::map<uint32_t, BuiltGraph> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  BuiltGraph built;
  built.dir = std::make_unique<ScratchDirectory>();
  built.segment = refinement_testing::built_graph_segment(*built.dir, 1, clustered_vectors(n, 64, 64, 3), 64, 64, 48);
  return cache.emplace(n, std::move(built)).first->second;
}

void BM_RefinementPass(benchmark::State& state) {
  const auto pass = static_cast<RefinementPass>(state.range(0));
  const auto n = static_cast<uint32_t>(state.range(1));
  BuiltGraph& graph = built_graph(n);
  if (!graph.segment) {
    state.SkipWithError("graph build failed");
    return;
  }
  RefinementRequest request = refinement_testing::refinement_request(*graph.dir, *graph.segment, pass, 64, 48,
                                                                     UINT64_MAX);
  request.checkpoint_batch = 64;
  GraphBuildEnvironment env = test_environment();
  uint64_t rows = 0;
  for (auto _ : state) {
    auto result = run_graph_refinement_pass(env, *graph.segment, request);
    if (!result.ok()) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    // Sums what the pass reports as processed, so the rate follows the work done and not n.
    rows += result->rows_processed;
  }
  state.SetLabel(refinement_pass_name(pass));
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// Five pass numbers times two graph sizes make ten runs.
BENCHMARK(BM_RefinementPass)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {2000, 8000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
