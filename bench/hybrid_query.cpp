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
//  - BM_HybridSnippets/<terms>/<k>: the hybrid queries with a 160-byte
//    snippet per hit (qe_query_with_snippets); the difference to BM_Hybrid
//    is the snippet step: each hit's row found again, its stored text read,
//    analysed and cut.
//
// A hybrid query runs its legs on two threads, so it should cost little
// more than the slower leg alone (per round), plus cross-fill and fusion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gloss_corpus.h"

namespace {

using namespace qe_bench;

constexpr uint32_t kDims = 128;
constexpr uint32_t kClusters = 64;
constexpr int kQueries = 200;

// Texts of `terms` words drawn by occurrence, without the commonest.
std::vector<std::string> make_texts(const QueryWords& words, int terms, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, words.by_occurrence.size() - 1);
  std::vector<std::string> texts;
  while (static_cast<int>(texts.size()) < kQueries) {
    std::string text;
    for (int t = 0; t < terms;) {
      const std::string& w = words.by_occurrence[pick(rng)];
      if (words.commonest.count(w)) continue;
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
    const QueryWords words = query_words(glosses);
    for (int t = 1; t <= 2; ++t) texts[t] = make_texts(words, t, 2000 + t);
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
    root_ = make_temp_dir("qe-bench-hybrid");
    const auto vector_of = [&](size_t i) {
      return std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(i * kDims),
                                rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDims));
    };
    handle = write_gloss_store(root_ + "/store", glosses, vector_of, (n + 3) / 4).handle;
  }
  ~Corpus() {
    qe_close(handle);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// One query; returns the fusion rounds it reported (0 for one leg).
uint64_t timed_query(const qe_query_request& r, Latencies& lat) {
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  const auto start = Clock::now();
  if (qe_query(Corpus::get().handle, &r, &result) != QE_OK) std::abort();
  lat.add_since(start);
  uint64_t rounds = 0;
  std::memcpy(&rounds, reinterpret_cast<const uint8_t*>(&result) + 64, 8);
  qe_query_result_free(&result);
  return rounds;
}

void BM_Hybrid(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const auto& texts = c.texts[state.range(0)];
  const uint64_t k = static_cast<uint64_t>(state.range(1));
  Latencies lat;
  uint64_t rounds = 0, settled = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      const uint64_t n = timed_query(query_request(&texts[q], &c.queries[q], k), lat);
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
      qe_query_request r = query_request(nullptr, &c.queries[q], k);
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
    for (int q = 0; q < kQueries; ++q) timed_query(query_request(&texts[q], nullptr, k), lat);
  }
  lat.report(state);
}

void BM_HybridSnippets(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const auto& texts = c.texts[state.range(0)];
  const uint64_t k = static_cast<uint64_t>(state.range(1));
  Latencies lat;
  uint64_t snippets = 0, present = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      const qe_query_request r = query_request(&texts[q], &c.queries[q], k);
      timed_snippet_query(c.handle, r, lat, [&](const qe_snippet_record& s) {
        present += s.present;
        ++snippets;
      });
    }
  }
  lat.report(state);
  state.counters["present_share"] = snippets == 0 ? 0.0 : double(present) / double(snippets);
}

}  // namespace

BENCHMARK(BM_Hybrid)->Args({1, 10})->Args({2, 10})->Args({2, 100})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VectorLeg)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TextLeg)->Args({1, 10})->Args({2, 10})->Args({2, 100})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HybridSnippets)->Args({2, 10})->Args({2, 100})->Unit(benchmark::kMillisecond)->Iterations(2);
