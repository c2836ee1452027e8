// What a write costs the lexical map as the active segment grows: the
// writer's copy of the installed map plus one ~30-word row indexed into the
// copy (the installed map stays as it was, as readers may hold it). Words
// follow a Zipf distribution over 20,000 terms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fts/lexical_map.h"

namespace {

using namespace qe;

std::string word(uint32_t i) {
  std::string w = "q";
  do {
    w.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i != 0);
  return w + "x";
}

class TextSource {
 public:
  TextSource() : rng_(9) {
    std::vector<double> weights(20000);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    zipf_ = std::discrete_distribution<uint32_t>(weights.begin(), weights.end());
  }
  std::string next() {
    std::string text;
    for (int i = 0; i < 30; ++i) text += word(zipf_(rng_)) + " ";
    return text;
  }

 private:
  std::mt19937 rng_;
  std::discrete_distribution<uint32_t> zipf_;
};

void BM_CopyAndAddRow(benchmark::State& state) {
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  TextSource texts;
  LexicalMap installed;
  for (int64_t r = 0; r < state.range(0); ++r) (void)add_row_to_lexical_map(installed, tokenizer, {{0, texts.next()}});
  std::vector<std::string> next(256);
  for (auto& t : next) t = texts.next();
  size_t i = 0;
  for (auto _ : state) {
    LexicalMap working = installed;
    auto row = add_row_to_lexical_map(working, tokenizer, {{0, next[i++ % next.size()]}});
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(working.estimated_bytes());
  }
  state.counters["terms"] = static_cast<double>(installed.key_count());
}
BENCHMARK(BM_CopyAndAddRow)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_AddRowWithoutCopy(benchmark::State& state) {
  const Tokenizer tokenizer = make_tokenizer(builtin_tokenizer_config(0));
  TextSource texts;
  std::vector<std::string> next(256);
  for (auto& t : next) t = texts.next();
  LexicalMap map;
  size_t i = 0;
  for (auto _ : state) {
    auto row = add_row_to_lexical_map(map, tokenizer, {{0, next[i++ % next.size()]}});
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_AddRowWithoutCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
