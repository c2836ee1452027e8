// Upsert throughput and latency through the core write path, side by side
// with SQLite (WAL mode, one transaction per call, one row per document).
//
// Both engines store the same payload per document: a 16-byte id, the
// revision, a timestamp, a text the size of a dictionary gloss (words drawn
// from the system word list, or a WordNet gloss) and the f32 vector (a
// blob in SQLite).
//
//  - BM_UpsertBatch: documents per second for calls of 1, 100 and 10,000
//    new documents, d = 128 and d = 768, full sync (SQLite synchronous =
//    FULL) and no sync (synchronous = OFF), with texts of dictionary words
//    drawn evenly (text:0; nearly every document brings new terms) or
//    WordNet glosses drawn at random (text:1; words as often as real glosses
//    use them). A store is replaced by a fresh one (untimed) once it passes
//    20,000 rows, so every call sees a store of similar size.
//  - BM_SingleUpsertGrowth: 100,000 single-document calls into one store,
//    no sync; the counters give the mean latency of the first 1,000 calls
//    and of calls 99,000 to 100,000, and their ratio.
//  - BM_TextUpsertGrowth: 100,000 single-document calls with about 30 words
//    of text each into one store, no sync: the active segment's lexical map
//    grows with every call; the counters give the median latency of the
//    first 1,000 calls and of the last 1,000, and their ratio.
//  - BM_TextQueryAfterWrite: the same growth; at 1,000, 10,000, 50,000 and
//    100,000 rows, 21 times a one-document write followed by a text query:
//    the first query after a write builds the lexical view of the changed
//    active segment, a second one reuses it. The counters give the medians
//    of both, per row count.
//  - BM_FirstQueryAfterWrite: the first query after a one-document write
//    alone, at 100,000 rows loaded by calls of 1,000 documents; the counter
//    gives the median of 200 probes (QE_FIRST_QUERY_PROBES sets how many, for
//    a profiler's longer run).
//  - BM_ReplaceUnsealed: one call inserting 2,000, 4,000 or 8,000 documents
//    whose texts share a vocabulary of 300 words into a fresh store, then
//    one call replacing all of them (a higher revision, new texts from the
//    same words) while they are still unsealed; the counters give both
//    times and their ratio.
//
// Stores live in scratch directories under the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gloss_corpus.h"
#include "query/lexical_term_query.h"
#include "store/store.h"
#include "store/upsert.h"
#include "sys/interrupt.h"

namespace {

using namespace qe;

constexpr uint64_t kResetRows = 20000;

std::string scratch_directory(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Words of the system dictionary (a fixed list when it is missing).
const std::vector<std::string>& dictionary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    std::ifstream in("/usr/share/dict/words");
    std::string word;
    while (std::getline(in, word))
      if (!word.empty() && word.find('\'') == std::string::npos) out.push_back(word);
    if (out.empty()) out = {"a", "small", "domesticated", "carnivorous", "mammal", "with", "soft", "fur"};
    return out;
  }();
  return words;
}

// A gloss-sized text: 8 to 20 words.
std::string gloss(std::mt19937_64& rng) {
  const auto& words = dictionary();
  std::string text;
  const uint64_t n = 8 + rng() % 13;
  for (uint64_t i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[rng() % words.size()];
  }
  return text;
}

std::vector<float> unit_vector(std::mt19937_64& rng, uint64_t dims) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  double sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += double(x) * x;
  }
  for (float& x : v) x = float(x / std::sqrt(sum));
  return v;
}

struct Payload {
  DocId id;
  uint64_t revision = 1;
  int64_t timestamp = 0;
  std::string text;
  std::vector<float> vector;
};

enum class TextSource { DictionaryWords = 0, WordnetGlosses = 1 };

const std::vector<std::string>& wordnet_glosses() {
  static const std::vector<std::string> glosses = qe_bench::load_glosses();
  return glosses;
}

std::string document_text(TextSource source, std::mt19937_64& rng) {
  if (source == TextSource::DictionaryWords) return gloss(rng);
  const auto& glosses = wordnet_glosses();
  return glosses[rng() % glosses.size()];
}

std::vector<Payload> make_payloads(uint64_t& next_id, uint64_t count, uint64_t dims, std::mt19937_64& rng,
                                   TextSource source = TextSource::DictionaryWords) {
  std::vector<Payload> out(count);
  for (Payload& p : out) {
    p.id = doc_id_from_halves(rng(), ++next_id);
    p.timestamp = 1700000000 + int64_t(next_id);
    p.text = document_text(source, rng);
    p.vector = unit_vector(rng, dims);
  }
  return out;
}

class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool write(const std::vector<Payload>& batch) = 0;
};

class QeEngine : public Engine {
 public:
  QeEngine(bool full_sync) {
    root_ = scratch_directory("qe-bench-upsert");
    OpenOptions options;
    options.durability_mode = full_sync ? 1 : 0;
    options.commit_tier = full_sync ? 2 : 0;
    auto opened = open_store(root_ + "/store", options, shared_os_file_system(), create_system_clock());
    if (!opened.ok()) std::abort();
    store_ = std::move(opened).value();
  }
  ~QeEngine() override {
    (void)store_->close_store();
    store_.reset();
    std::filesystem::remove_all(root_);
  }
  Store& store() { return *store_; }
  bool write(const std::vector<Payload>& batch) override {
    WriteRequest request;
    request.documents.resize(batch.size());
    for (uint64_t i = 0; i < batch.size(); ++i) {
      DocumentRecord& r = request.documents[i].record;
      r.id = batch[i].id;
      r.revision = batch[i].revision;
      r.timestamp = batch[i].timestamp;
      r.text = Bytes(batch[i].text.begin(), batch[i].text.end());
      r.vector = batch[i].vector;
    }
    return upsert_documents(*store_, std::move(request)).ok();
  }

 private:
  std::string root_;
  std::unique_ptr<Store> store_;
};

class SqliteEngine : public Engine {
 public:
  SqliteEngine(bool full_sync) {
    root_ = scratch_directory("qe-bench-sqlite");
    if (sqlite3_open((root_ + "/docs.db").c_str(), &db_) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=WAL");
    exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    exec("CREATE TABLE docs (id BLOB PRIMARY KEY, revision INTEGER NOT NULL, ts INTEGER NOT NULL, text TEXT, "
         "vector BLOB NOT NULL)");
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO docs VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert_,
                           nullptr) != SQLITE_OK)
      std::abort();
  }
  ~SqliteEngine() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    std::filesystem::remove_all(root_);
  }
  bool write(const std::vector<Payload>& batch) override {
    exec("BEGIN");
    for (const Payload& p : batch) {
      sqlite3_bind_blob(insert_, 1, p.id.data(), int(p.id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 2, int64_t(p.revision));
      sqlite3_bind_int64(insert_, 3, p.timestamp);
      sqlite3_bind_text(insert_, 4, p.text.data(), int(p.text.size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert_, 5, p.vector.data(), int(p.vector.size() * sizeof(float)), SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) return false;
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
    return true;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  std::string root_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

std::unique_ptr<Engine> make_engine(bool sqlite, bool full_sync) {
  if (sqlite) return std::make_unique<SqliteEngine>(full_sync);
  return std::make_unique<QeEngine>(full_sync);
}

void BM_UpsertBatch(benchmark::State& state) {
  const bool sqlite = state.range(0) != 0;
  const uint64_t batch_size = static_cast<uint64_t>(state.range(1));
  const uint64_t dims = static_cast<uint64_t>(state.range(2));
  const bool full_sync = state.range(3) != 0;
  const auto source = static_cast<TextSource>(state.range(4));
  std::unique_ptr<Engine> engine = make_engine(sqlite, full_sync);
  uint64_t rows = 0;
  uint64_t next_id = 0;
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    state.PauseTiming();
    if (rows + batch_size > kResetRows) {
      engine.reset();
      engine = make_engine(sqlite, full_sync);
      rows = 0;
    }
    std::vector<Payload> batch = make_payloads(next_id, batch_size, dims, rng, source);
    state.ResumeTiming();
    if (!engine->write(batch)) {
      state.SkipWithError("write failed");
      return;
    }
    rows += batch_size;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch_size));
  state.SetLabel(std::string(sqlite ? "sqlite" : "qe") + (full_sync ? " full sync" : " no sync"));
}
BENCHMARK(BM_UpsertBatch)
    ->ArgNames({"sqlite", "batch", "dims", "full_sync", "text"})
    ->ArgsProduct({{0, 1}, {1, 100, 10000}, {128, 768}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SingleUpsertGrowth(benchmark::State& state) {
  const bool sqlite = state.range(0) != 0;
  const uint64_t dims = static_cast<uint64_t>(state.range(1));
  constexpr uint64_t kCalls = 100000;
  constexpr uint64_t kWindow = 1000;
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = make_engine(sqlite, false);
    uint64_t next_id = 0;
    std::mt19937_64 rng(7);
    double first_ns = 0, last_ns = 0, first_cpu_ns = 0, last_cpu_ns = 0;
    for (uint64_t call = 0; call < kCalls; ++call) {
      std::vector<Payload> one = make_payloads(next_id, 1, dims, rng);
      const double cpu_start = thread_cpu_ns();
      const auto start = std::chrono::steady_clock::now();
      if (!engine->write(one)) {
        state.SkipWithError("write failed");
        return;
      }
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      const double cpu_ns = thread_cpu_ns() - cpu_start;
      if (call < kWindow) first_ns += ns, first_cpu_ns += cpu_ns;
      if (call >= kCalls - kWindow) last_ns += ns, last_cpu_ns += cpu_ns;
    }
    // Wall time, and the calling thread's CPU time, which a loaded machine
    // disturbs less.
    state.counters["first_1k_us"] = first_ns / kWindow / 1000;
    state.counters["last_1k_us"] = last_ns / kWindow / 1000;
    state.counters["last_over_first"] = last_ns / first_ns;
    state.counters["first_1k_cpu_us"] = first_cpu_ns / kWindow / 1000;
    state.counters["last_1k_cpu_us"] = last_cpu_ns / kWindow / 1000;
    state.counters["cpu_last_over_first"] = last_cpu_ns / first_cpu_ns;
  }
  state.SetLabel(sqlite ? "sqlite no sync" : "qe no sync");
}
BENCHMARK(BM_SingleUpsertGrowth)
    ->ArgNames({"sqlite", "dims"})
    ->ArgsProduct({{0, 1}, {128, 768}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The median of `values` (reordered).
double median(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One document whose text is two glosses: 16 to 40 words.
std::vector<Payload> make_text_payload(uint64_t& next_id, uint64_t dims, std::mt19937_64& rng) {
  std::vector<Payload> one = make_payloads(next_id, 1, dims, rng);
  one[0].text += ' ';
  one[0].text += gloss(rng);
  return one;
}

void BM_TextUpsertGrowth(benchmark::State& state) {
  const uint64_t dims = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kCalls = 100000;
  constexpr uint64_t kWindow = 1000;
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = make_engine(false, false);
    uint64_t next_id = 0;
    std::mt19937_64 rng(11);
    std::vector<double> first, last, first_cpu, last_cpu;
    for (uint64_t call = 0; call < kCalls; ++call) {
      std::vector<Payload> one = make_text_payload(next_id, dims, rng);
      const double cpu_start = thread_cpu_ns();
      const auto start = std::chrono::steady_clock::now();
      if (!engine->write(one)) {
        state.SkipWithError("write failed");
        return;
      }
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      const double cpu_ns = thread_cpu_ns() - cpu_start;
      if (call < kWindow) first.push_back(ns), first_cpu.push_back(cpu_ns);
      if (call >= kCalls - kWindow) last.push_back(ns), last_cpu.push_back(cpu_ns);
    }
    const double first_median = median(first), last_median = median(last);
    state.counters["first_1k_median_us"] = first_median / 1000;
    state.counters["last_1k_median_us"] = last_median / 1000;
    state.counters["last_over_first"] = last_median / first_median;
    // The calling thread's CPU time, which a loaded machine disturbs less.
    const double first_cpu_median = median(first_cpu), last_cpu_median = median(last_cpu);
    state.counters["first_1k_cpu_median_us"] = first_cpu_median / 1000;
    state.counters["last_1k_cpu_median_us"] = last_cpu_median / 1000;
    state.counters["cpu_last_over_first"] = last_cpu_median / first_cpu_median;
  }
  state.SetLabel("qe no sync, ~30 words of text");
}
BENCHMARK(BM_TextUpsertGrowth)->ArgNames({"dims"})->Arg(128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same comparison with the two windows taken side by side: a store grown
// to 99,000 rows and a fresh one take turns, one call each, so a change in
// machine load during the run touches both windows alike.
void BM_TextUpsertGrowthInterleaved(benchmark::State& state) {
  const uint64_t dims = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kGrown = 99000;
  constexpr uint64_t kWindow = 1000;
  for (auto _ : state) {
    std::unique_ptr<Engine> grown = make_engine(false, false);
    std::unique_ptr<Engine> fresh = make_engine(false, false);
    uint64_t next_id = 0;
    std::mt19937_64 rng(11);
    auto one_call = [&] { return make_text_payload(next_id, dims, rng); };
    for (uint64_t call = 0; call < kGrown; ++call) {
      if (!grown->write(one_call())) {
        state.SkipWithError("write failed");
        return;
      }
    }
    std::vector<double> first_cpu, last_cpu;
    for (uint64_t call = 0; call < 2 * kWindow; ++call) {
      Engine& engine = call % 2 == 0 ? *fresh : *grown;
      std::vector<Payload> one = one_call();
      const double cpu_start = thread_cpu_ns();
      if (!engine.write(one)) {
        state.SkipWithError("write failed");
        return;
      }
      (call % 2 == 0 ? first_cpu : last_cpu).push_back(thread_cpu_ns() - cpu_start);
    }
    const double first_median = median(first_cpu), last_median = median(last_cpu);
    state.counters["first_1k_cpu_median_us"] = first_median / 1000;
    state.counters["last_1k_cpu_median_us"] = last_median / 1000;
    state.counters["cpu_last_over_first"] = last_median / first_median;
  }
  state.SetLabel("qe no sync, ~30 words of text, windows interleaved");
}
BENCHMARK(BM_TextUpsertGrowthInterleaved)
    ->ArgNames({"dims"})
    ->Arg(128)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_TextQueryAfterWrite(benchmark::State& state) {
  const uint64_t dims = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kCheckpoints[] = {1000, 10000, 50000, 100000};
  constexpr int kProbes = 21;
  for (auto _ : state) {
    const std::string root = scratch_directory("qe-bench-text-query");
    {
      OpenOptions options;
      options.durability_mode = 0;
      options.commit_tier = 0;
      auto opened = open_store(root + "/store", options, shared_os_file_system(), create_system_clock());
      if (!opened.ok()) std::abort();
      std::unique_ptr<Store> store = std::move(opened).value();
      uint64_t next_id = 0;
      std::mt19937_64 rng(13);
      std::string last_text;
      auto write_one = [&] {
        std::vector<Payload> one = make_payloads(next_id, 1, dims, rng);
        WriteRequest request;
        request.documents.resize(1);
        DocumentRecord& r = request.documents[0].record;
        r.id = one[0].id;
        r.revision = one[0].revision;
        r.timestamp = one[0].timestamp;
        last_text = one[0].text + ' ' + gloss(rng);
        r.text = Bytes(last_text.begin(), last_text.end());
        r.vector = one[0].vector;
        return upsert_documents(*store, std::move(request)).ok();
      };
      // Two words of the text just written, so the query has hits.
      auto query_micros = [&] {
        LexicalTermQuery query{{last_text.substr(0, last_text.find(' ')), last_text.substr(last_text.rfind(' ') + 1)},
                               {{0, 1000}}};
        const auto start = std::chrono::steady_clock::now();
        auto ran = run_lexical_term_query(*store, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
        if (!ran.ok()) std::abort();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      };
      uint64_t rows = 0;
      for (uint64_t checkpoint : kCheckpoints) {
        for (; rows + kProbes < checkpoint; ++rows) {
          if (!write_one()) {
            state.SkipWithError("write failed");
            return;
          }
        }
        std::vector<double> first, second;
        for (int p = 0; p < kProbes; ++p, ++rows) {
          if (!write_one()) {
            state.SkipWithError("write failed");
            return;
          }
          first.push_back(query_micros());
          second.push_back(query_micros());
        }
        const std::string at = std::to_string(checkpoint / 1000) + "k";
        state.counters["first_query_us_" + at] = median(first);
        state.counters["second_query_us_" + at] = median(second);
      }
      (void)store->close_store();
    }
    std::filesystem::remove_all(root);
  }
  state.SetLabel("qe no sync, ~30 words of text");
}
BENCHMARK(BM_TextQueryAfterWrite)->ArgNames({"dims"})->Arg(128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A store loaded to 100,000 rows by calls of 1,000 documents, one query,
// then `probes` times a one-document write followed by a text query: the
// loop spends its time in the queries, not in growing the store.
void BM_FirstQueryAfterWrite(benchmark::State& state) {
  const uint64_t dims = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kRows = 100000;
  const char* env = std::getenv("QE_FIRST_QUERY_PROBES");
  const int probes = env != nullptr ? std::max(1, std::atoi(env)) : 200;
  for (auto _ : state) {
    QeEngine engine(false);
    Store& store = engine.store();
    uint64_t next_id = 0;
    std::mt19937_64 rng(13);
    for (uint64_t rows = 0; rows + 1000 < kRows; rows += 1000) {
      std::vector<Payload> batch = make_payloads(next_id, 1000, dims, rng);
      for (Payload& p : batch) p.text += ' ' + gloss(rng);
      if (!engine.write(batch)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    std::string last_text;
    auto query_micros = [&] {
      LexicalTermQuery query{{last_text.substr(0, last_text.find(' ')), last_text.substr(last_text.rfind(' ') + 1)},
                             {{0, 1000}}};
      const auto start = std::chrono::steady_clock::now();
      auto ran = run_lexical_term_query(store, query, 10, make_undeadlined_context(create_cancel_state()), nullptr);
      if (!ran.ok()) std::abort();
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> first;
    for (int p = -1; p < probes; ++p) {
      std::vector<Payload> one = make_payloads(next_id, 1, dims, rng);
      one[0].text += ' ' + gloss(rng);
      last_text = one[0].text;
      if (!engine.write(one)) {
        state.SkipWithError("write failed");
        return;
      }
      const double us = query_micros();
      if (p >= 0) first.push_back(us);
    }
    state.counters["first_query_us_100k"] = median(first);
  }
  state.SetLabel("qe no sync, ~30 words of text");
}
BENCHMARK(BM_FirstQueryAfterWrite)->ArgNames({"dims"})->Arg(128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A gloss-sized text from the first 300 dictionary words, so that the
// documents' posting lists are long and shared.
std::string shared_vocabulary_gloss(std::mt19937_64& rng) {
  const auto& words = dictionary();
  const uint64_t vocabulary = std::min<uint64_t>(300, words.size());
  std::string text;
  const uint64_t n = 8 + rng() % 13;
  for (uint64_t i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[rng() % vocabulary];
  }
  return text;
}

void BM_ReplaceUnsealed(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    QeEngine engine(false);
    uint64_t next_id = 0;
    std::mt19937_64 rng(17);
    std::vector<Payload> batch = make_payloads(next_id, count, 128, rng);
    for (Payload& p : batch) p.text = shared_vocabulary_gloss(rng);
    auto timed_write = [&] {
      const auto start = std::chrono::steady_clock::now();
      if (!engine.write(batch)) std::abort();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const double insert_ms = timed_write();
    for (Payload& p : batch) {
      p.revision = 2;
      p.text = shared_vocabulary_gloss(rng);
    }
    const double replace_ms = timed_write();
    state.counters["insert_ms"] = insert_ms;
    state.counters["replace_ms"] = replace_ms;
    state.counters["replace_over_insert"] = replace_ms / insert_ms;
  }
  state.SetLabel("qe no sync, d = 128");
}
BENCHMARK(BM_ReplaceUnsealed)
    ->ArgName("documents")
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
