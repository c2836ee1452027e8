// qe_search through the C interface on clustered synthetic data: 200,000
// rows of 128 dimensions and 100,000 rows of 768 dimensions (Gaussian
// clusters, four sealed segments each), with ground truth by brute force in
// double precision.
//
//  - BM_StreamRead: single-core streaming read bandwidth of a 256 MiB buffer,
//    the yardstick of the exact tier (which reads every f32 row once).
//  - BM_SearchExact/<set>/<workers>: the exact tier (tier 1) with one scan
//    worker and with the default (0: up to four chunks on the store's pool);
//    bytes/s counts the f32 rows a query reads.
//  - BM_SearchCodes/<set>: no tier preference on a store without graphs
//    (every fresh store): the 4-bit codes are scanned on the pool and ranked
//    by estimated distance; recall@10 against the oracle.
//  - BM_SearchFiltered/<set>/<percent>: qe_search_filtered with a filter that
//    keeps 1%, 10% or 50% of the rows ("ts" < percent), recall@10 against the
//    filtered oracle.
// Set 0 is 200k x 128, set 1 is 100k x 768.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qe.h"

namespace {

constexpr uint64_t kQueries = 16;
constexpr uint64_t kK = 10;
constexpr uint32_t kSegments = 4;
constexpr int64_t kPercents[] = {1, 10, 50};

struct Dataset {
  uint32_t n = 0, d = 0;
  std::vector<float> rows;
  std::vector<int64_t> ts;  // 0..99, uniform: "ts < p" keeps p percent
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint64_t>> truth;                 // per query
  std::vector<std::vector<std::vector<uint64_t>>> filtered;  // per percent, per query
  uint64_t handle = 0;
  std::string directory;
};

void check(qe_status status, const char* what, uint64_t handle) {
  if (status == QE_OK) return;
  char text[512];
  size_t length = 0;
  qe_last_error_message(handle, text, sizeof text, &length);
  fprintf(stderr, "%s failed: %s\n", what, text);
  std::abort();
}

std::vector<uint64_t> top_k(const std::vector<double>& distances, const std::vector<int64_t>& ts, int64_t below) {
  std::vector<uint64_t> ids;
  for (uint64_t r = 0; r < distances.size(); ++r)
    if (ts[r] < below) ids.push_back(r);
  std::partial_sort(ids.begin(), ids.begin() + std::min<size_t>(kK, ids.size()), ids.end(),
                    [&](uint64_t a, uint64_t b) { return distances[a] < distances[b] || (distances[a] == distances[b] && a < b); });
  ids.resize(std::min<size_t>(kK, ids.size()));
  return ids;
}

Dataset build(uint32_t n, uint32_t d, uint32_t seed) {
  Dataset s;
  s.n = n;
  s.d = d;
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const uint32_t clusters = 100;
  std::vector<float> centers(size_t{clusters} * d);
  for (float& x : centers) x = gauss(rng);
  std::uniform_int_distribution<uint32_t> pick(0, clusters - 1);
  std::uniform_int_distribution<int64_t> bucket(0, 99);
  s.rows.resize(size_t{n} * d);
  s.ts.resize(n);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t c = pick(rng);
    for (uint32_t i = 0; i < d; ++i) s.rows[size_t{r} * d + i] = centers[size_t{c} * d + i] + 0.3f * gauss(rng);
    s.ts[r] = bucket(rng);
  }
  for (uint64_t q = 0; q < kQueries; ++q) {
    const uint32_t c = pick(rng);
    std::vector<float> v(d);
    for (uint32_t i = 0; i < d; ++i) v[i] = centers[size_t{c} * d + i] + 0.3f * gauss(rng);
    s.queries.push_back(std::move(v));
  }
  // Ground truth in double precision.
  s.filtered.resize(std::size(kPercents));
  for (const auto& q : s.queries) {
    std::vector<double> distances(n);
    for (uint32_t r = 0; r < n; ++r) {
      double sum = 0;
      for (uint32_t i = 0; i < d; ++i) {
        const double diff = double{s.rows[size_t{r} * d + i]} - q[i];
        sum += diff * diff;
      }
      distances[r] = sum;
    }
    s.truth.push_back(top_k(distances, s.ts, 100));
    for (size_t p = 0; p < std::size(kPercents); ++p) s.filtered[p].push_back(top_k(distances, s.ts, kPercents[p]));
  }

  // The store, written through the C interface without syncs.
  s.directory = (std::filesystem::temp_directory_path() / ("qe-bench-search-" + std::to_string(d))).string();
  std::filesystem::remove_all(s.directory);
  qe_open_request open{};
  open.abi_size = sizeof open;
  open.path = s.directory.c_str();
  open.path_length = s.directory.size();
  open.durability_mode = 0;
  open.commit_tier = 1;
  open.close_timeout_ms = 10000;
  open.memory_budget = UINT64_MAX;
  open.temporary_memory_budget = UINT64_MAX;
  check(qe_open(&open, &s.handle), "qe_open", 0);
  const uint32_t batch = 1000;
  std::vector<qe_upsert_document> docs(batch);
  for (uint32_t first = 0; first < n; first += batch) {
    const uint32_t count = std::min(batch, n - first);
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t r = first + j;
      qe_upsert_document& doc = docs[j];
      std::memset(&doc, 0, sizeof doc);
      doc.abi_size = sizeof doc;
      doc.document.abi_size = sizeof doc.document;
      doc.document.doc_id_low = r;
      doc.document.revision = 1;
      doc.document.timestamp = s.ts[r];
      doc.document.vector = s.rows.data() + size_t{r} * d;
      doc.document.vector_len = d;
    }
    qe_upsert_request upsert{};
    upsert.abi_size = sizeof upsert;
    upsert.documents = docs.data();
    upsert.document_count = count;
    upsert.dimension = d;
    qe_write_result written{};
    written.abi_size = sizeof written;
    check(qe_upsert(s.handle, &upsert, &written), "qe_upsert", s.handle);
    if ((first + count) % (n / kSegments) == 0 || first + count == n) {
      qe_seal_request seal{};
      seal.abi_size = sizeof seal;
      qe_seal_result sealed{};
      sealed.abi_size = sizeof sealed;
      check(qe_seal(s.handle, &seal, &sealed), "qe_seal", s.handle);
    }
  }
  // One query of each road first: the segments' mappings, row-norm bounds,
  // alive sets and columns are loaded once per store, not per query.
  qe_search_request warm{};
  warm.abi_size = sizeof warm;
  warm.vector = s.queries[0].data();
  warm.vector_len = warm.dimension = d;
  warm.k = kK;
  for (uint32_t tier = 0; tier < 2; ++tier) {
    warm.has_tier = tier;
    warm.tier = tier;
    qe_search_result result{};
    result.abi_size = sizeof result;
    check(qe_search(s.handle, &warm, &result), "qe_search", s.handle);
    qe_search_result_free(&result);
  }
  return s;
}

Dataset& dataset(int64_t which) {
  static Dataset small = build(200'000, 128, 1);
  static Dataset wide = build(100'000, 768, 2);
  return which == 0 ? small : wide;
}

qe_search_request request_for(const Dataset& s, uint64_t q) {
  qe_search_request r{};
  r.abi_size = sizeof r;
  r.vector = s.queries[q].data();
  r.vector_len = r.dimension = s.d;
  r.k = kK;
  return r;
}

// Hits' document numbers against the truth.
double recall_of(const qe_search_result& result, const std::vector<uint64_t>& truth) {
  const auto* hits = static_cast<const qe_search_hit*>(result.hits);
  uint64_t found = 0;
  for (uint64_t i = 0; i < result.hit_count; ++i)
    found += std::count(truth.begin(), truth.end(), hits[i].doc_id_low);
  return truth.empty() ? 1.0 : double(found) / truth.size();
}

void BM_StreamRead(benchmark::State& state) {
  const size_t words = (size_t{256} << 20) / 8;
  std::vector<uint64_t> buffer(words, 1);
  for (auto _ : state) {
    uint64_t a = 0, b = 0, c = 0, e = 0;
    for (size_t i = 0; i < words; i += 4) {
      a += buffer[i];
      b += buffer[i + 1];
      c += buffer[i + 2];
      e += buffer[i + 3];
    }
    benchmark::DoNotOptimize(a + b + c + e);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words * 8));
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);

void run_searches(benchmark::State& state, Dataset& s, const qe_search_request& base,
                  const std::vector<std::vector<uint64_t>>& truth, const qe_filter* filter) {
  double recall = 0;
  uint64_t runs = 0, q = 0;
  for (auto _ : state) {
    qe_search_request r = base;
    r.vector = s.queries[q].data();
    qe_search_result result{};
    result.abi_size = sizeof result;
    if (filter != nullptr) {
      qe_search_filtered_request f{};
      f.abi_size = sizeof f;
      f.search = r;
      f.filter = filter;
      check(qe_search_filtered(s.handle, &f, &result), "qe_search_filtered", s.handle);
    } else {
      check(qe_search(s.handle, &r, &result), "qe_search", s.handle);
    }
    recall += recall_of(result, truth[q]);
    ++runs;
    qe_search_result_free(&result);
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["recall"] = recall / double(std::max<uint64_t>(runs, 1));
}

void BM_SearchExact(benchmark::State& state) {
  Dataset& s = dataset(state.range(0));
  qe_search_request r = request_for(s, 0);
  r.has_tier = 1;
  r.tier = 1;
  r.max_scan_workers = static_cast<uint64_t>(state.range(1));
  run_searches(state, s, r, s.truth, nullptr);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(uint64_t{s.n} * s.d * 4));
}
BENCHMARK(BM_SearchExact)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_SearchCodes(benchmark::State& state) {
  Dataset& s = dataset(state.range(0));
  run_searches(state, s, request_for(s, 0), s.truth, nullptr);
}
BENCHMARK(BM_SearchCodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFiltered(benchmark::State& state) {
  Dataset& s = dataset(state.range(0));
  const size_t p = static_cast<size_t>(state.range(1));
  qe_attribute_value upper{};
  upper.column_id = 0;
  upper.value_type = 2;
  upper.i64_value = kPercents[p];
  qe_filter_node node{};
  node.op = QE_FILTER_RANGE;
  node.column = 0;
  node.has_upper = 1;
  node.upper = upper;
  qe_filter filter{};
  filter.abi_size = sizeof filter;
  filter.nodes = &node;
  filter.node_count = 1;
  run_searches(state, s, request_for(s, 0), s.filtered[p], &filter);
  state.counters["percent"] = double(kPercents[p]);
}
BENCHMARK(BM_SearchFiltered)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
