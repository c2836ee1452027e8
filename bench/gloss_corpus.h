// The set-up the text and hybrid query benchmarks share: the WordNet glosses
// (one gloss per document), the query words drawn from them, a store holding
// one document per gloss, and the latency counters every query benchmark
// reports. Header-only: each bench/*.cpp is its own program.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "handle_registry.h"
#include "qe.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace qe_bench {

using Clock = std::chrono::steady_clock;

// The gloss of every synset of the four WordNet data files, without
// trailing blanks; aborts when the files are missing.
inline std::vector<std::string> load_glosses() {
  std::vector<std::string> glosses;
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(std::string("/usr/share/wordnet/data.") + part);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ' ') continue;  // the licence header
      const size_t bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      std::string gloss = line.substr(bar + 3);
      while (!gloss.empty() && gloss.back() == ' ') gloss.pop_back();
      glosses.push_back(std::move(gloss));
    }
  }
  if (glosses.empty()) std::abort();
  return glosses;
}

// The runs of ASCII letters of a gloss, lower-cased.
inline std::vector<std::string> gloss_words(const std::string& gloss) {
  std::vector<std::string> words;
  std::string w;
  for (char c : gloss + " ") {
    if (c >= 'a' && c <= 'z') {
      w.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      w.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      if (!w.empty()) words.push_back(w);
      w.clear();
    }
  }
  return words;
}

// Query words: every word of at least 3 letters, once per occurrence (so a
// draw picks frequent words often, as real queries do), and the 40
// commonest, which every system drops or finds everywhere.
struct QueryWords {
  std::vector<std::string> by_occurrence;
  std::set<std::string> commonest;
};

inline QueryWords query_words(const std::vector<std::string>& glosses) {
  QueryWords out;
  std::map<std::string, uint64_t> frequency;
  for (const std::string& g : glosses)
    for (std::string& w : gloss_words(g))
      if (w.size() >= 3) ++frequency[w], out.by_occurrence.push_back(std::move(w));
  std::vector<std::pair<uint64_t, std::string>> by_count;
  for (const auto& [w, n] : frequency) by_count.emplace_back(n, w);
  std::sort(by_count.rbegin(), by_count.rend());
  for (size_t i = 0; i < 40 && i < by_count.size(); ++i) out.commonest.insert(by_count[i].second);
  return out;
}

inline std::string join(const std::vector<std::string>& words, const char* between, const char* quote) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += between;
    out += quote + words[i] + quote;
  }
  return out;
}

// Single-query latencies over all iterations of one benchmark.
struct Latencies {
  std::vector<double> micros;
  void add_since(Clock::time_point start) {
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  void report(benchmark::State& state) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
};

// A fresh directory under the system's temporary directory.
inline std::string make_temp_dir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct GlossStore {
  std::shared_ptr<qe::Store> store;
  uint64_t handle = 0;
};

// One document per gloss (id i + 1, timestamp i, the gloss as text, the
// vector `vector_of(i)`), written in batches of 2,000 and sealed whenever
// `per_segment` documents have gathered and, unless `seal_last` is false,
// after the last batch.
inline GlossStore write_gloss_store(const std::string& path, const std::vector<std::string>& glosses,
                                    const std::function<std::vector<float>(size_t)>& vector_of,
                                    size_t per_segment, bool seal_last = true) {
  using namespace qe;
  constexpr size_t kBatch = 2000;
  auto opened = open_store(path, OpenOptions{}, shared_os_file_system(), create_system_clock());
  if (!opened.ok()) std::abort();
  GlossStore out;
  out.store = std::shared_ptr<Store>(std::move(opened).value());
  const size_t n = glosses.size();
  size_t since_seal = 0;
  for (size_t first = 0; first < n; first += kBatch) {
    const size_t end = std::min(n, first + kBatch);
    std::vector<WriteDocument> docs;
    for (size_t i = first; i < end; ++i) {
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, i + 1);
      d.record.revision = 1;
      d.record.timestamp = static_cast<int64_t>(i);
      d.record.vector = vector_of(i);
      d.record.text = std::vector<uint8_t>(glosses[i].begin(), glosses[i].end());
      docs.push_back(std::move(d));
    }
    if (!upsert_documents(*out.store, WriteRequest{std::nullopt, std::move(docs)}).ok()) std::abort();
    since_seal += end - first;
    if (since_seal >= per_segment || (end == n && seal_last)) {
      if (!seal_active_segment(*out.store, create_cancel_state(), *out.store->file_system).ok()) std::abort();
      since_seal = 0;
    }
  }
  auto h = register_handle(out.store, std::nullopt);
  if (!h.ok()) std::abort();
  out.handle = h.value();
  return out;
}

// A qe_query request with the given legs (null: none).
inline qe_query_request query_request(const std::string* text, const std::vector<float>* vector, uint64_t k) {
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

// One timed qe_query_with_snippets call (160-byte windows) added to `lat`;
// `each` sees every snippet before the results are freed.
template <class F>
void timed_snippet_query(uint64_t handle, const qe_query_request& request, Latencies& lat, F&& each) {
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  alignas(8) qe_query_snippets out{};
  out.abi_size = sizeof out;
  const auto start = Clock::now();
  if (qe_query_with_snippets(handle, &request, 160, &result, &out) != QE_OK) std::abort();
  lat.add_since(start);
  for (uint64_t i = 0; i < out.snippet_count; ++i) each(out.snippets[i]);
  qe_query_snippets_free(&out);
  qe_query_result_free(&result);
}

}  // namespace qe_bench
