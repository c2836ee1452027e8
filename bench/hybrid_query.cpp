// Hybrid qe_query latency on the WordNet glosses (one gloss per document)
// with a 128-dimension vector per document (Gaussian clusters), sealed into
// four segments without graphs, next to each leg alone:
//
//  - BM_Hybrid/<terms>/<k>: text of 1 or 2 terms and a vector near a random
//    row, fused; counters: median and p99 latency in microseconds, the mean
//    fusion rounds per query (result byte 64) and the share of queries the
//    first round settled.
//  - BM_VectorLeg/<k>: the same vectors alone on the exact tier, which is
//    what the hybrid vector leg runs on a store without graphs.
//  - BM_TextLeg/<terms>/<k>: the same texts alone.
//
// A hybrid query runs its legs on two threads, so it should cost little
// more than the slower leg alone (per round), plus cross-fill and fusion.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "handle_registry.h"
#include "qe.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDims = 128;
constexpr uint32_t kClusters = 64;
constexpr int kQueries = 200;

std::vector<std::string> load_glosses() {
  std::vector<std::string> glosses;
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(std::string("/usr/share/wordnet/data.") + part);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ' ') continue;  // the licence header
      const size_t bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      glosses.push_back(line.substr(bar + 3));
    }
  }
  return glosses;
}

// Words of at least 3 letters drawn by occurrence, without the 40 commonest.
std::vector<std::string> make_texts(const std::vector<std::string>& glosses, int terms, uint64_t seed) {
  std::map<std::string, uint64_t> frequency;
  std::vector<std::string> words;
  for (const std::string& g : glosses) {
    std::string w;
    for (char c : g + " ") {
      if (c >= 'a' && c <= 'z') {
        w.push_back(c);
      } else if (c >= 'A' && c <= 'Z') {
        w.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        if (w.size() >= 3) ++frequency[w], words.push_back(w);
        w.clear();
      }
    }
  }
  std::vector<std::pair<uint64_t, std::string>> by_count;
  for (const auto& [w, n] : frequency) by_count.emplace_back(n, w);
  std::sort(by_count.rbegin(), by_count.rend());
  std::set<std::string> commonest;
  for (size_t i = 0; i < 40 && i < by_count.size(); ++i) commonest.insert(by_count[i].second);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::vector<std::string> texts;
  while (static_cast<int>(texts.size()) < kQueries) {
    std::string text;
    for (int t = 0; t < terms;) {
      const std::string& w = words[pick(rng)];
      if (commonest.count(w)) continue;
      text += (t ? " " : "") + w;
      ++t;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

class Corpus {
 public:
  static Corpus& get() {
    static Corpus corpus;
    return corpus;
  }
  std::vector<std::string> texts[3];
  std::vector<std::vector<float>> queries;
  uint64_t handle = 0;

 private:
  Corpus() {
    const std::vector<std::string> glosses = load_glosses();
    if (glosses.empty()) std::abort();
    for (int t = 1; t <= 2; ++t) texts[t] = make_texts(glosses, t, 2000 + t);
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> centres(size_t{kClusters} * kDims);
    for (float& x : centres) x = gauss(rng) * 4.0f;
    const size_t n = glosses.size();
    std::vector<float> rows(n * kDims);
    for (size_t r = 0; r < n; ++r) {
      const float* c = &centres[(r % kClusters) * kDims];
      for (uint32_t i = 0; i < kDims; ++i) rows[r * kDims + i] = c[i] + gauss(rng);
    }
    for (int q = 0; q < kQueries; ++q) {
      const size_t r = rng() % n;
      std::vector<float> v(rows.begin() + static_cast<std::ptrdiff_t>(r * kDims),
                           rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * kDims));
      for (float& x : v) x += 0.3f * gauss(rng);
      queries.push_back(std::move(v));
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-bench-hybrid-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    using namespace qe;
    auto opened = open_store(root_ + "/store", OpenOptions{}, shared_os_file_system(), create_system_clock());
    if (!opened.ok()) std::abort();
    std::shared_ptr<Store> store(std::move(opened).value());
    const size_t per_segment = (n + 3) / 4;
    size_t since_seal = 0;
    for (size_t first = 0; first < n; first += 2000) {
      std::vector<WriteDocument> docs;
      for (size_t i = first; i < std::min(n, first + 2000); ++i) {
        WriteDocument d;
        d.record.id = doc_id_from_halves(0, i + 1);
        d.record.revision = 1;
        d.record.timestamp = static_cast<int64_t>(i);
        d.record.vector.assign(rows.begin() + static_cast<std::ptrdiff_t>(i * kDims),
                               rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDims));
        d.record.text = std::vector<uint8_t>(glosses[i].begin(), glosses[i].end());
        docs.push_back(std::move(d));
      }
      if (!upsert_documents(*store, WriteRequest{std::nullopt, std::move(docs)}).ok()) std::abort();
      since_seal += std::min(n, first + 2000) - first;
      if (since_seal >= per_segment || first + 2000 >= n) {
        if (!seal_active_segment(*store, create_cancel_state(), *store->file_system).ok()) std::abort();
        since_seal = 0;
      }
    }
    auto h = register_handle(store, std::nullopt);
    if (!h.ok()) std::abort();
    handle = h.value();
  }
  ~Corpus() {
    qe_close(handle);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

struct Latencies {
  std::vector<double> micros;
  void report(benchmark::State& state) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
};

// One query; returns the fusion rounds it reported (0 for one leg).
uint64_t timed_query(const qe_query_request& r, Latencies& lat) {
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  const auto start = Clock::now();
  if (qe_query(Corpus::get().handle, &r, &result) != QE_OK) std::abort();
  lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  uint64_t rounds = 0;
  std::memcpy(&rounds, reinterpret_cast<const uint8_t*>(&result) + 64, 8);
  qe_query_result_free(&result);
  return rounds;
}

qe_query_request make_request(const std::string* text, const std::vector<float>* vector, uint64_t k) {
  qe_query_request r{};
  r.abi_size = sizeof r;
  if (text) {
    r.text = text->data();
    r.text_len = text->size();
  }
  if (vector) {
    r.vector = vector->data();
    r.vector_len = r.dimension = vector->size();
  }
  r.k = k;
  return r;
}

void BM_Hybrid(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const auto& texts = c.texts[state.range(0)];
  const uint64_t k = static_cast<uint64_t>(state.range(1));
  Latencies lat;
  uint64_t rounds = 0, settled = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      const uint64_t n = timed_query(make_request(&texts[q], &c.queries[q], k), lat);
      rounds += n;
      settled += n == 1 ? 1 : 0;
    }
  }
  lat.report(state);
  state.counters["rounds_per_query"] = double(rounds) / double(lat.micros.size());
  state.counters["first_round_share"] = double(settled) / double(lat.micros.size());
}

void BM_VectorLeg(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  Latencies lat;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      qe_query_request r = make_request(nullptr, &c.queries[q], k);
      r.has_tier = 1;
      r.tier = 1;
      timed_query(r, lat);
    }
  }
  lat.report(state);
}

void BM_TextLeg(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const auto& texts = c.texts[state.range(0)];
  const uint64_t k = static_cast<uint64_t>(state.range(1));
  Latencies lat;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) timed_query(make_request(&texts[q], nullptr, k), lat);
  }
  lat.report(state);
}

}  // namespace

BENCHMARK(BM_Hybrid)->Args({1, 10})->Args({2, 10})->Args({2, 100})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VectorLeg)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TextLeg)->Args({1, 10})->Args({2, 10})->Args({2, 100})->Unit(benchmark::kMillisecond)->Iterations(2);
