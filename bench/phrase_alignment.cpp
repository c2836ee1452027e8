// Phrase alignment on rows where the phrase's terms are frequent: the
// running-minimum walk against the pairwise comparison it replaces (each
// candidate position compared with every position of the previous term).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "fts/phrase_alignment.h"

namespace {

// Three terms, each at `count` random positions of a long row.
std::vector<std::vector<uint32_t>> frequent_terms(size_t count) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint32_t>> lists(3);
  for (auto& l : lists) {
    uint32_t at = 0;
    for (size_t k = 0; k < count; ++k) {
      at += 1 + rng() % 8;
      l.push_back(at);
    }
  }
  return lists;
}

std::optional<uint32_t> pairwise_alignment(const std::vector<std::vector<uint32_t>>& lists) {
  std::optional<uint32_t> best;
  std::vector<std::pair<uint32_t, uint32_t>> current, next;
  for (uint32_t s : lists[0]) {
    current.assign(1, {s, 0});
    for (size_t i = 1; i < lists.size() && !current.empty(); ++i) {
      next.clear();
      for (uint32_t l : lists[i]) {
        std::optional<uint32_t> c;
        for (auto [q, cost] : current)
          if (q <= l) c = c ? std::min(*c, cost) : cost;
        if (!c) continue;
        const uint32_t d = l > s ? l - s : 0;
        next.emplace_back(l, *c + (d > i ? d - i : uint32_t(i) - d));
      }
      std::swap(current, next);
    }
    for (auto [q, cost] : current) best = best ? std::min(*best, cost) : cost;
  }
  return best;
}

void BM_PhraseAlignmentRunningMinimum(benchmark::State& state) {
  const auto lists = frequent_terms(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qe::StopCountdown countdown;
    benchmark::DoNotOptimize(qe::align_phrase_positions(lists, countdown));
  }
}
BENCHMARK(BM_PhraseAlignmentRunningMinimum)->Arg(8)->Arg(64)->Arg(256);

void BM_PhraseAlignmentPairwise(benchmark::State& state) {
  const auto lists = frequent_terms(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pairwise_alignment(lists));
}
BENCHMARK(BM_PhraseAlignmentPairwise)->Arg(8)->Arg(64)->Arg(256);

}  // namespace
