// The cost of one small call against the size of the store: every
// benchmark times one kind of call (median of its repeats, through the C
// interface) on a store of 10,000 and of 160,000 rows and reports both and
// their ratio. A small call should cost about the same on both; a ratio near
// 16 means the call pays for the rows the store holds.
//
// Stores: 32-dimension vectors, texts of six words drawn from 1,000, one rare
// word in five documents; "ts" is the row number. Mode 0 keeps every row in
// the active segment (unsealed); mode 1 seals every 10,000 rows, so the large
// store holds 16 segments of the small store's size.
//
// The calls run in the order below on the same four stores, so the later ones
// see the earlier ones' writes; BM_SealSmall seals the unsealed stores (its
// first call takes every row; the median leaves it out), and BM_MaintainIdle
// first runs maintenance until it reports nothing done (on the large sealed
// store that consolidates the 16 segments, about a minute) and then times
// the idle calls. The vector queries run exactly: no segment here is large
// enough for a graph. QE_PROBE_ONLY=small or large runs one side only.
//
// Counters: small_us and large_us (median microseconds per call) and ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gloss_corpus.h"

namespace {

using qe_bench::Clock;

constexpr uint64_t kDims = 32;
constexpr uint64_t kSmall = 10000, kLarge = 160000;
constexpr uint64_t kSegmentRows = 10000;
const std::string kRare = "quokkazz";

void check(qe_status s, const char* what) {
  if (s == QE_OK) return;
  char message[512] = {};
  size_t length = 0;
  qe_last_error_message(0, message, sizeof message, &length);
  std::fprintf(stderr, "%s failed: %s %s\n", what, qe_error_code_name(s), message);
  std::abort();
}

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::mt19937_64 rng(11);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      std::string w;
      for (int c = 0; c < 7; ++c) w.push_back(static_cast<char>('a' + rng() % 26));
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

std::vector<float> vector_of(uint64_t row) {
  std::mt19937_64 rng(row * 7919 + 1);
  std::normal_distribution<float> gauss;
  std::vector<float> v(kDims);
  for (float& x : v) x = gauss(rng);
  return v;
}

std::string text_of(uint64_t row, uint64_t rows) {
  std::mt19937_64 rng(row + 99);
  std::string text;
  for (int i = 0; i < 6; ++i) text += (i ? " " : "") + vocabulary()[rng() % 1000];
  if (row % (rows / 5) == rows / 10) text += " " + kRare;
  return text;
}

// Writes rows [first, end) with the given revision in one call.
void write_rows(uint64_t handle, uint64_t first, uint64_t end, uint64_t rows, uint64_t revision = 1) {
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  for (uint64_t r = first; r < end; ++r) vectors.push_back(vector_of(r)), texts.push_back(text_of(r, rows));
  std::vector<qe_upsert_document> docs(end - first);
  for (uint64_t i = 0; i < docs.size(); ++i) {
    qe_upsert_document& d = docs[i];
    d = {};
    d.abi_size = sizeof d;
    d.document.abi_size = sizeof d.document;
    d.document.doc_id_low = first + i + 1;
    d.document.revision = revision;
    d.document.timestamp = static_cast<int64_t>(first + i);
    d.document.vector = vectors[i].data();
    d.document.vector_len = kDims;
    d.document.text = texts[i].data();
    d.document.text_len = texts[i].size();
  }
  qe_upsert_request request{sizeof(qe_upsert_request), 0, docs.data(), docs.size(), kDims};
  qe_write_result result{sizeof result, 0, 0, 0};
  check(qe_upsert(handle, &request, &result), "upsert");
}

void seal(uint64_t handle) {
  qe_seal_request request{sizeof request, 0, 0};
  qe_seal_result result{sizeof result, 0, 0};
  check(qe_seal(handle, &request, &result), "seal");
}

qe_open_request open_request(const std::string& path) {
  qe_open_request r{};
  r.abi_size = sizeof r;
  r.path = path.data();
  r.path_length = path.size();
  r.close_timeout_ms = 10000;
  r.memory_budget = r.temporary_memory_budget = UINT64_MAX;
  return r;
}

const qe_namespace_schema& namespace_schema() {
  static const qe_namespace_schema schema{sizeof(qe_namespace_schema), 0, nullptr, 0, 1, kDims, 0, 0, nullptr};
  return schema;
}

uint64_t open_namespace(const std::string& root, const std::string& name) {
  qe_namespace_open_request r{};
  r.abi_size = sizeof r;
  r.namespace_root = root.data();
  r.namespace_root_length = root.size();
  r.namespace_name = name.data();
  r.namespace_name_length = name.size();
  r.open = open_request(root);
  r.schema = &namespace_schema();
  uint64_t handle = 0;
  check(qe_namespace_open(&r, &handle), "namespace open");
  return handle;
}

// One store of `rows` rows in namespace "big" of its own root, next to an
// empty namespace "small" (the second participant of namespace batches).
struct ProbeStore {
  std::string root, path;
  uint64_t rows = 0;
  bool sealed = false;
  uint64_t handle = 0, small_handle = 0;
  uint64_t next_new = 0;        // the next row number never written
  uint64_t next_victim = 0;     // the next existing row a write or delete may take
};

// The stores of the run, closed and removed at exit.
struct ProbeStores {
  std::string scratch = qe_bench::make_temp_dir("qe-bench-call-scaling");
  std::map<std::pair<uint64_t, bool>, ProbeStore> stores;
  ~ProbeStores() {
    for (auto& [key, s] : stores) qe_close(s.handle), qe_close(s.small_handle);
    std::filesystem::remove_all(scratch);
  }
};

ProbeStore& probe_store(uint64_t rows, bool sealed) {
  static ProbeStores all;
  auto [it, fresh] = all.stores.try_emplace({rows, sealed});
  ProbeStore& s = it->second;
  if (!fresh) return s;
  s.root = all.scratch + "/" + std::to_string(rows) + (sealed ? "-sealed" : "-active");
  s.path = s.root + "/big";
  s.rows = rows;
  s.sealed = sealed;
  s.handle = open_namespace(s.root, "big");
  s.small_handle = open_namespace(s.root, "small");
  for (uint64_t first = 0; first < rows; first += 2000) {
    write_rows(s.handle, first, std::min(rows, first + 2000), rows);
    if (sealed && (first + 2000) % kSegmentRows == 0) seal(s.handle);
  }
  s.next_new = rows;
  s.next_victim = 1;
  return s;
}

// The median microseconds of `repeats` timed calls; `prepare` runs untimed
// before each.
double median_us(int repeats, const std::function<void()>& call, const std::function<void()>& prepare = {}) {
  std::vector<double> us;
  for (int i = 0; i < repeats; ++i) {
    if (prepare) prepare();
    const auto start = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

using Probe = std::function<double(ProbeStore&)>;

void run(benchmark::State& state, const Probe& probe) {
  const bool sealed = state.range(0) == 1;
  double small = 0, large = 0;
  // QE_PROBE_ONLY=small or large runs one side (for a profiler).
  const char* only = std::getenv("QE_PROBE_ONLY");
  const bool run_small = only == nullptr || std::strcmp(only, "large") != 0;
  const bool run_large = only == nullptr || std::strcmp(only, "small") != 0;
  for (auto _ : state) {
    if (run_small) small = probe(probe_store(kSmall, sealed));
    if (run_large) large = probe(probe_store(kLarge, sealed));
  }
  state.counters["small_us"] = small;
  state.counters["large_us"] = large;
  state.counters["ratio"] = large / small;
}

// A row spread over the store: successive victims fall into different
// segments.
uint64_t take_victim(ProbeStore& s) {
  const uint64_t row = (s.next_victim * 7907) % s.rows;
  ++s.next_victim;
  return row;
}

qe_filter_node ts_range(int64_t lo, int64_t hi) {
  qe_filter_node n{};
  n.op = QE_FILTER_RANGE;
  n.column = 0;
  n.has_lower = n.has_upper = 1;
  n.lower.value_type = n.upper.value_type = 2;
  n.lower.i64_value = lo;
  n.upper.i64_value = hi;
  n.lower_inclusive = 1;
  return n;
}

qe_filter filter_of(const qe_filter_node& node) { return qe_filter{sizeof(qe_filter), 0, &node, 1, 0, 0}; }

void upsert_one(ProbeStore& s, uint64_t row, uint64_t revision) { write_rows(s.handle, row, row + 1, s.rows, revision); }

void BM_UpsertNew(benchmark::State& state) {
  run(state, [](ProbeStore& s) { return median_us(31, [&] { upsert_one(s, s.next_new++, 1); }); });
}

void BM_UpsertExisting(benchmark::State& state) {
  run(state, [](ProbeStore& s) { return median_us(31, [&] { upsert_one(s, take_victim(s), 2); }); });
}

void BM_Delete(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(31, [&] {
      const uint64_t ids[2] = {0, take_victim(s) + 1};
      qe_delete_request r{sizeof r, 0, ids, 1};
      qe_write_result out{sizeof out, 0, 0, 0};
      check(qe_delete(s.handle, &r, &out), "delete");
    });
  });
}

void BM_Get(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    uint64_t row = 0;
    return median_us(201, [&] {
      const uint64_t ids[2] = {0, (row++ * 104729) % s.rows + 1};
      qe_get_request r{sizeof r, 0, ids, 1, 1, 1, 1, 1};
      qe_get_result out{};
      out.abi_size = sizeof out;
      check(qe_get(s.handle, &r, &out), "get");
      qe_get_result_free(&out);
    });
  });
}

void count_call(ProbeStore& s, const qe_filter* filter) {
  qe_count_request r{sizeof r, 0, filter, 0, 0, 0, 0};
  qe_count_result out{sizeof out, 0, 0, 0};
  check(qe_count(s.handle, &r, &out), "count");
}

void BM_Count(benchmark::State& state) {
  run(state, [](ProbeStore& s) { return median_us(201, [&] { count_call(s, nullptr); }); });
}

void BM_CountFiltered(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    const qe_filter_node node = ts_range(int64_t(s.rows / 2), int64_t(s.rows / 2 + 10));
    const qe_filter filter = filter_of(node);
    return median_us(101, [&] { count_call(s, &filter); });
  });
}

// A filtered count right after a write of one new row, or of one existing
// row, to the same store: reads that follow writes.
void BM_CountFilteredAfterNewRow(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    const qe_filter_node node = ts_range(int64_t(s.rows / 2), int64_t(s.rows / 2 + 10));
    const qe_filter filter = filter_of(node);
    return median_us(31, [&] { count_call(s, &filter); }, [&] { upsert_one(s, s.next_new++, 1); });
  });
}

void BM_CountFilteredAfterRewrite(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    const qe_filter_node node = ts_range(int64_t(s.rows / 2), int64_t(s.rows / 2 + 10));
    const qe_filter filter = filter_of(node);
    return median_us(31, [&] { count_call(s, &filter); }, [&] { upsert_one(s, take_victim(s), 2); });
  });
}

void BM_ScanPage(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(201, [&] {
      qe_scan_request r{};
      r.abi_size = sizeof r;
      r.limit = 10;
      r.include_text = 1;
      qe_scan_result out{};
      out.abi_size = sizeof out;
      check(qe_scan(s.handle, &r, &out), "scan");
      qe_scan_result_free(&out);
    });
  });
}

double query_us(ProbeStore& s, int repeats, bool vector, bool text, uint32_t tier, bool filtered) {
  const std::vector<float> v = vector_of(s.rows / 2);
  const qe_filter_node node = ts_range(int64_t(s.rows / 2), int64_t(s.rows / 2 + 10));
  const qe_filter filter = filter_of(node);
  return median_us(repeats, [&] {
    qe_query_request r = qe_bench::query_request(text ? &kRare : nullptr, vector ? &v : nullptr, 10);
    if (tier) r.has_tier = 1, r.tier = tier;
    qe_query_options options{sizeof options, 0, filtered ? &filter : nullptr, 0, 0, 0, 0};
    qe_query_result out{};
    out.abi_size = sizeof out;
    check(qe_query_filtered(s.handle, &r, &options, 0, &out, nullptr), "query");
    qe_query_result_free(&out);
  });
}

void BM_ExactQueryFiltered(benchmark::State& state) {
  run(state, [](ProbeStore& s) { return query_us(s, 51, true, false, 1, true); });
}

void BM_TextQueryRare(benchmark::State& state) {
  run(state, [](ProbeStore& s) { return query_us(s, 101, false, true, 0, false); });
}

void BM_HybridQuery(benchmark::State& state) {
  run(state, [](ProbeStore& s) { return query_us(s, 51, true, true, 0, false); });
}

void BM_Stats(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(201, [&] {
      qe_stats_result out{};
      out.abi_size = sizeof out;
      check(qe_stats(s.handle, &out), "stats");
    });
  });
}

void BM_FrozenViewOpenClose(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(51, [&] {
      uint64_t frozen = 0;
      check(qe_open_snapshot(s.handle, &frozen), "open snapshot");
      check(qe_close(frozen), "close snapshot");
    });
  });
}

void BM_SealSmall(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(
        11, [&] { seal(s.handle); },
        [&] {
          write_rows(s.handle, s.next_new, s.next_new + 10, s.rows);
          s.next_new += 10;
        });
  });
}

void BM_PurgeOne(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(11, [&] {
      const uint64_t ids[2] = {0, take_victim(s) + 1};
      qe_purge_request r{sizeof r, 0, ids, 1};
      qe_purge_result out{};
      out.abi_size = sizeof out;
      check(qe_purge(s.handle, &r, &out), "purge");
      if (out.nothing_to_purge) return;
      qe_await_physical_purge_request a{sizeof a, 0, out.purge_token};
      qe_await_physical_purge_result done{};
      done.abi_size = sizeof done;
      check(qe_await_physical_purge(s.handle, &a, &done), "await purge");
    });
  });
}

void BM_DeleteWhereOne(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(11, [&] {
      const int64_t ts = int64_t(take_victim(s));
      const qe_filter_node node = ts_range(ts, ts + 1);
      const qe_filter filter = filter_of(node);
      qe_delete_where_request r{sizeof r, 0, &filter};
      qe_delete_where_result out{sizeof out, 0, 0, 0};
      check(qe_delete_where(s.handle, &r, &out), "delete where");
    });
  });
}

void BM_NamespaceBatchOne(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(21, [&] {
      const uint64_t row = s.next_new++;
      const std::vector<float> v = vector_of(row);
      qe_upsert_document d{};
      d.abi_size = sizeof d;
      d.document.abi_size = sizeof d.document;
      d.document.doc_id_low = row + 1;
      d.document.revision = 1;
      d.document.timestamp = int64_t(row);
      d.document.vector = v.data();
      d.document.vector_len = kDims;
      qe_namespace_participant p[2]{};
      const char* names[2] = {"big", "small"};
      for (int i = 0; i < 2; ++i) {
        p[i].abi_size = sizeof p[i];
        p[i].name = names[i];
        p[i].name_length = std::strlen(names[i]);
        p[i].schema = &namespace_schema();
        p[i].upsert.abi_size = sizeof p[i].upsert;
        p[i].upsert.upsert.abi_size = sizeof p[i].upsert.upsert;
        p[i].upsert.upsert.dimension = kDims;
      }
      p[0].upsert.upsert.documents = &d;
      p[0].upsert.upsert.document_count = 1;
      const qe_revision_condition none{};
      p[0].upsert.conditions = &none;
      p[0].upsert.condition_count = 1;
      uint64_t generations[2] = {};
      const uint64_t handles[2] = {s.handle, s.small_handle};
      qe_namespace_batch_live_request r{};
      r.abi_size = sizeof r;
      r.batch = {sizeof r.batch, 0, s.root.data(), s.root.size(), p, 2, generations};
      r.handles = handles;
      check(qe_namespace_batch_live(&r), "namespace batch");
    });
  });
}

void BM_MaintainIdle(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    qe_maintain_request r{sizeof r, 0, 60'000'000'000ull, UINT64_MAX};
    qe_maintain_result out{};
    out.abi_size = sizeof out;
    for (int i = 0; i < 100; ++i) {
      check(qe_maintain(s.handle, &r, &out), "maintain");
      if (out.outcome == 0 && out.graphs_built == 0 && out.work_bytes == 0) break;
    }
    return median_us(21, [&] { check(qe_maintain(s.handle, &r, &out), "maintain"); });
  });
}

void BM_Reopen(benchmark::State& state) {
  run(state, [](ProbeStore& s) {
    return median_us(5, [&] {
      check(qe_close(s.handle), "close");
      s.handle = open_namespace(s.root, "big");
    });
  });
}

}  // namespace

BENCHMARK(BM_UpsertNew)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertExisting)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountFiltered)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountFilteredAfterNewRow)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountFilteredAfterRewrite)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactQueryFiltered)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextQueryRare)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridQuery)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stats)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrozenViewOpenClose)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamespaceBatchOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgeOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteWhereOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reopen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealSmall)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaintainIdle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
