// Text-only qe_query top-10 latency on the WordNet glosses (one gloss per
// document), for query lists of 1, 2 and 3 terms, next to SQLite FTS5
// (porter unicode61, bm25 with k1 1.2 and b 0.75) and Xapian (BM25 with k1
// 1.2, b 0.75, English stemmer) over the same glosses and the same queries.
//
// Each benchmark iteration runs its whole query list once; the counters give
// the median and 99th percentile of the single-query latencies over all
// iterations, in microseconds. The corpus and the three indexes are built
// once per run. The comparison libraries are linked into this program only.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fts/analyzer.h"
#include "fts/expanded_term_statistics.h"
#include "gloss_corpus.h"
#include "query/structured_lexical_query.h"
#include "store/active_lexical_map.h"

namespace {

using namespace qe_bench;

// Query words drawn by occurrence (frequent words come up often, as in real
// queries), no word twice in a query, leaving out the commonest few.
std::vector<std::vector<std::string>> make_queries(const QueryWords& words, int terms, int count) {
  std::mt19937_64 rng(1000 + terms);
  std::uniform_int_distribution<size_t> pick(0, words.by_occurrence.size() - 1);
  std::vector<std::vector<std::string>> queries;
  while (static_cast<int>(queries.size()) < count) {
    std::vector<std::string> q;
    while (static_cast<int>(q.size()) < terms) {
      const std::string& w = words.by_occurrence[pick(rng)];
      if (!words.commonest.count(w) && std::find(q.begin(), q.end(), w) == q.end()) q.push_back(w);
    }
    queries.push_back(std::move(q));
  }
  return queries;
}

class Corpus {
 public:
  static Corpus& get() {
    static Corpus corpus;
    return corpus;
  }
  std::vector<std::string> glosses;
  std::vector<std::vector<std::string>> queries[4];
  std::string root;
  uint64_t handle = 0;
  std::shared_ptr<qe::Store> store;  // the structured queries call the driver directly
  // The same documents, never sealed: every row lives in the active segment.
  uint64_t unsealed_handle = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* search = nullptr;
  std::unique_ptr<Xapian::Database> xapian;

 private:
  Corpus() {
    glosses = load_glosses();
    const QueryWords words = query_words(glosses);
    for (int t = 1; t <= 3; ++t) queries[t] = make_queries(words, t, 300);
    root = make_temp_dir("qe-bench-text");
    // One sealed segment; the text queries never read the vectors.
    GlossStore written = write_gloss_store(
        root + "/store", glosses, [](size_t) { return std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}; }, SIZE_MAX);
    handle = written.handle;
    store = std::move(written.store);
    unsealed_handle = write_gloss_store(
                          root + "/unsealed", glosses,
                          [](size_t) { return std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}; }, SIZE_MAX, false)
                          .handle;
    build_sqlite();
    build_xapian();
  }
  ~Corpus() {
    qe_close(handle);
    qe_close(unsealed_handle);
    sqlite3_finalize(search);
    sqlite3_close(db);
    xapian.reset();
    std::filesystem::remove_all(root);
  }

  void build_sqlite() {
    if (sqlite3_open((root + "/fts.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec("CREATE VIRTUAL TABLE glosses USING fts5(body, tokenize='porter unicode61')");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO glosses(rowid, body) VALUES (?1, ?2)", -1, &insert, nullptr);
    for (size_t i = 0; i < glosses.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_text(insert, 2, glosses[i].data(), static_cast<int>(glosses[i].size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    exec("INSERT INTO glosses(glosses) VALUES('optimize')");
    // bm25() defaults to k1 1.2 and b 0.75; lower is better.
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM glosses WHERE glosses MATCH ?1 ORDER BY bm25(glosses) LIMIT 10", -1,
                           &search, nullptr) != SQLITE_OK)
      std::abort();
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  void build_xapian() {
    const std::string path = root + "/xapian";
    {
      Xapian::WritableDatabase w(path, Xapian::DB_CREATE_OR_OVERWRITE);
      Xapian::TermGenerator generator;
      generator.set_stemmer(Xapian::Stem("english"));
      generator.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL);
      for (size_t i = 0; i < glosses.size(); ++i) {
        Xapian::Document doc;
        generator.set_document(doc);
        generator.index_text(glosses[i]);
        w.replace_document(static_cast<Xapian::docid>(i + 1), doc);
      }
      w.commit();
    }
    xapian = std::make_unique<Xapian::Database>(path);
  }
};

// One term query through qe_query; returns its hit count.
uint64_t timed_qe_query(uint64_t handle, const std::string& text, uint64_t k, Latencies& lat) {
  const qe_query_request r = query_request(&text, nullptr, k);
  alignas(8) qe_query_result result{};
  result.abi_size = sizeof result;
  const auto start = Clock::now();
  if (qe_query(handle, &r, &result) != QE_OK) std::abort();
  lat.add_since(start);
  const uint64_t hits = result.hit_count;
  qe_query_result_free(&result);
  return hits;
}

// SQLite FTS5 over the prepared top-10 statement.
void run_sqlite(benchmark::State& state, const std::vector<std::string>& texts) {
  Corpus& c = Corpus::get();
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const auto start = Clock::now();
      sqlite3_bind_text(c.search, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      while (sqlite3_step(c.search) == SQLITE_ROW) ++hits;
      sqlite3_reset(c.search);
      lat.add_since(start);
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

// Xapian with BM25 (k1 1.2, b 0.75) over the given parser and flags.
void run_xapian(benchmark::State& state, const std::vector<std::string>& texts, const Xapian::QueryParser& given,
                unsigned flags) {
  Corpus& c = Corpus::get();
  Xapian::QueryParser parser = given;
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const auto start = Clock::now();
      Xapian::Enquire enquire(*c.xapian);
      enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
      enquire.set_query(parser.parse_query(text, flags));
      Xapian::MSet mset = enquire.get_mset(0, 10);
      hits += mset.size();
      lat.add_since(start);
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

void BM_qe(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const uint64_t k = static_cast<uint64_t>(state.range(1));
  std::vector<std::string> texts;
  for (const auto& q : c.queries[state.range(0)]) texts.push_back(join(q, " ", ""));
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state)
    for (const std::string& text : texts) hits += timed_qe_query(c.handle, text, k, lat);
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

void BM_sqlite_fts5(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& q : Corpus::get().queries[state.range(0)]) texts.push_back(join(q, " OR ", "\""));
  run_sqlite(state, texts);
}

void BM_xapian(benchmark::State& state) {
  Xapian::QueryParser parser;
  parser.set_stemmer(Xapian::Stem("english"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_ALL);
  parser.set_default_op(Xapian::Query::OP_OR);
  std::vector<std::string> texts;
  for (const auto& q : Corpus::get().queries[state.range(0)]) texts.push_back(join(q, " ", ""));
  run_xapian(state, texts, parser, Xapian::QueryParser::FLAG_DEFAULT);
}

}  // namespace

// The same queries over the same documents held unsealed (the active
// segment's lexical map) and sealed, taking turns query by query; the
// counters give both medians and their ratio.
void BM_qe_unsealed(benchmark::State& state) {
  Corpus& c = Corpus::get();
  std::vector<std::string> texts;
  for (const auto& q : c.queries[state.range(0)]) texts.push_back(join(q, " ", ""));
  Latencies unsealed, sealed;
  for (auto _ : state)
    for (const std::string& text : texts) {
      timed_qe_query(c.unsealed_handle, text, 10, unsealed);
      timed_qe_query(c.handle, text, 10, sealed);
    }
  sealed.report(state);
  const double sealed_median = state.counters["median_us"];
  unsealed.report(state);
  state.counters["sealed_median_us"] = sealed_median;
  state.counters["unsealed_over_sealed"] = state.counters["median_us"] / sealed_median;
}

BENCHMARK(BM_qe_unsealed)->DenseRange(1, 3)->ArgName("terms")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qe)->ArgsProduct({{1, 2, 3}, {10}})->ArgNames({"terms", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xapian)->DenseRange(1, 3)->ArgName("terms")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_fts5)->DenseRange(1, 3)->ArgName("terms")->Unit(benchmark::kMillisecond);
// A large k: the collector keeps a heap there, so an accepted hit costs
// O(log k), not O(k).
BENCHMARK(BM_qe)->Args({2, 1000})->ArgNames({"terms", "k"})->Unit(benchmark::kMillisecond);

// ---- Phrase and prefix queries ---------------------------------------------
// Two-word phrases cut from the glosses at random (so that most occur), and
// word prefixes of 4 letters matched as the last word of a query is under
// QE_QUERY_LAST_AS_PREFIX. qe runs them through the structured driver:
// phrases at slop 0, prefixes keeping the 32 most frequent matches; SQLite
// FTS5 gets "a b" and pre*, Xapian a phrase query and a wildcard.
namespace {

std::vector<std::vector<std::string>> make_phrases(const std::vector<std::string>& glosses, int count) {
  std::mt19937_64 rng(77);
  std::vector<std::vector<std::string>> phrases;
  while (static_cast<int>(phrases.size()) < count) {
    const auto words = gloss_words(glosses[rng() % glosses.size()]);
    if (words.size() < 2) continue;
    const size_t at = rng() % (words.size() - 1);
    if (words[at].size() < 3 || words[at + 1].size() < 3) continue;
    phrases.push_back({words[at], words[at + 1]});
  }
  return phrases;
}

std::vector<std::string> make_prefixes(const std::vector<std::string>& glosses, int count) {
  std::mt19937_64 rng(78);
  std::vector<std::string> prefixes;
  while (static_cast<int>(prefixes.size()) < count) {
    const auto words = gloss_words(glosses[rng() % glosses.size()]);
    if (words.empty()) continue;
    const std::string& w = words[rng() % words.size()];
    if (w.size() >= 5) prefixes.push_back(w.substr(0, 4));
  }
  return prefixes;
}

// The analysed terms of a text, as the store indexes them.
std::vector<std::string> analysed(qe::Store& store, const std::string& text) {
  const qe::Tokenizer& tokenizer = qe::active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  auto tokens = qe::analyze_query_text(tokenizer, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<std::string> terms;
  if (tokens.ok())
    for (const auto& t : *tokens) terms.emplace_back(t.term);
  return terms;
}

void run_structured(benchmark::State& state, const std::vector<qe::LexicalQueryTerm>& queries) {
  Corpus& c = Corpus::get();
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const qe::LexicalQueryTerm& q : queries) {
      const auto start = Clock::now();
      auto ran = qe::run_structured_lexical_query(*c.store, q, 10,
                                                  qe::make_undeadlined_context(qe::create_cancel_state()), nullptr);
      if (!ran.ok()) std::abort();
      lat.add_since(start);
      hits += ran->entries.size();
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

// The parser of the phrase and prefix queries: it needs the database for
// wildcards.
Xapian::QueryParser structured_parser() {
  Xapian::QueryParser parser;
  parser.set_database(*Corpus::get().xapian);
  parser.set_stemmer(Xapian::Stem("english"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  return parser;
}

const std::vector<std::vector<std::string>>& phrases() {
  static const auto p = make_phrases(Corpus::get().glosses, 300);
  return p;
}
const std::vector<std::string>& prefixes() {
  static const auto p = make_prefixes(Corpus::get().glosses, 300);
  return p;
}

void BM_qe_phrase(benchmark::State& state) {
  std::vector<qe::LexicalQueryTerm> queries;
  for (const auto& p : phrases()) {
    qe::LexicalQueryTerm q;
    q.form = qe::LexicalQueryTerm::Form::Phrase;
    q.terms = analysed(*Corpus::get().store, join(p, " ", ""));
    if (q.terms.empty()) continue;
    queries.push_back(std::move(q));
  }
  run_structured(state, queries);
}
// A phrase as the sqlite and xapian query languages write it: "w1 w2".
// Appended piece by piece: GCC 12 misreads `"\"" + std::string` as an
// overlapping copy at -O3 (-Wrestrict).
std::string quoted_phrase(const std::vector<std::string>& words) {
  std::string out = "\"";
  out += join(words, " ", "");
  out += '"';
  return out;
}
void BM_sqlite_fts5_phrase(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& p : phrases()) texts.push_back(quoted_phrase(p));
  run_sqlite(state, texts);
}
void BM_xapian_phrase(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& p : phrases()) texts.push_back(quoted_phrase(p));
  run_xapian(state, texts, structured_parser(), Xapian::QueryParser::FLAG_PHRASE);
}

qe::LexicalQueryTerm prefix_query(const std::string& prefix) {
  qe::LexicalQueryTerm q;
  q.form = qe::LexicalQueryTerm::Form::TermsWithTrailingPrefix;
  q.text = prefix;
  q.field_weights = {{0, 1000}};
  return q;
}
void BM_qe_prefix(benchmark::State& state) {
  std::vector<qe::LexicalQueryTerm> queries;
  for (const std::string& p : prefixes()) queries.push_back(prefix_query(p));
  run_structured(state, queries);
}
// Only the prefixes that keep the most expansions allowed: the slowest
// queries, which set the 99th percentile of BM_qe_prefix.
void BM_qe_prefix_widest(benchmark::State& state) {
  Corpus& c = Corpus::get();
  std::vector<qe::LexicalQueryTerm> queries;
  for (const std::string& p : prefixes()) {
    qe::LexicalQueryTerm q = prefix_query(p);
    auto ran = qe::run_structured_lexical_query(*c.store, q, 10,
                                                qe::make_undeadlined_context(qe::create_cancel_state()), nullptr);
    if (!ran.ok()) std::abort();
    if (ran->expansions.size() == qe::kMaxTrailingPrefixExpansions) queries.push_back(std::move(q));
  }
  run_structured(state, queries);
  state.counters["queries"] = double(queries.size());
}
void BM_sqlite_fts5_prefix(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const std::string& p : prefixes()) texts.push_back(p + "*");
  run_sqlite(state, texts);
}
void BM_xapian_prefix(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const std::string& p : prefixes()) texts.push_back(p + "*");
  run_xapian(state, texts, structured_parser(), Xapian::QueryParser::FLAG_WILDCARD);
}

}  // namespace

BENCHMARK(BM_qe_phrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xapian_phrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_fts5_phrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qe_prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qe_prefix_widest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xapian_prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_fts5_prefix)->Unit(benchmark::kMillisecond);

// The same term queries with a 160-byte snippet per hit (qe_query_with_snippets):
// the cost of reading each hit's stored text, analysing it and cutting its window.
void BM_qe_snippets(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const auto& queries = c.queries[state.range(0)];
  std::vector<std::string> texts;
  for (const auto& q : queries) texts.push_back(join(q, " ", ""));
  Latencies lat;
  uint64_t snippet_bytes = 0, snippets = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const qe_query_request r = query_request(&text, nullptr, 10);
      timed_snippet_query(c.handle, r, lat, [&](const qe_snippet_record& s) {
        snippet_bytes += s.text_length;
        ++snippets;
      });
    }
  }
  lat.report(state);
  state.counters["bytes_per_snippet"] = snippets == 0 ? 0.0 : double(snippet_bytes) / double(snippets);
}

BENCHMARK(BM_qe_snippets)->DenseRange(1, 3)->ArgName("terms")->Unit(benchmark::kMillisecond);
