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
#include <stdlib.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "handle_registry.h"
#include "fts/analyzer.h"
#include "qe.h"
#include "query/structured_lexical_query.h"
#include "store/active_lexical_map.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace {

using Clock = std::chrono::steady_clock;

// The gloss of every synset of the four WordNet data files.
std::vector<std::string> load_glosses() {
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
  return glosses;
}

// Query words drawn from the glosses' words by occurrence (frequent words
// come up often, as in real queries), leaving out very short words and the
// commonest few, which every system drops or finds everywhere.
std::vector<std::vector<std::string>> make_queries(const std::vector<std::string>& glosses, int terms, int count) {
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
  std::mt19937_64 rng(1000 + terms);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::vector<std::vector<std::string>> queries;
  while (static_cast<int>(queries.size()) < count) {
    std::vector<std::string> q;
    while (static_cast<int>(q.size()) < terms) {
      const std::string& w = words[pick(rng)];
      if (!commonest.count(w) && std::find(q.begin(), q.end(), w) == q.end()) q.push_back(w);
    }
    queries.push_back(std::move(q));
  }
  return queries;
}

std::string join(const std::vector<std::string>& words, const char* between, const char* quote) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += between;
    out += quote + words[i] + quote;
  }
  return out;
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
  sqlite3* db = nullptr;
  sqlite3_stmt* search = nullptr;
  std::unique_ptr<Xapian::Database> xapian;

 private:
  Corpus() {
    glosses = load_glosses();
    if (glosses.empty()) std::abort();
    for (int t = 1; t <= 3; ++t) queries[t] = make_queries(glosses, t, 300);
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-bench-text-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    build_qe();
    build_sqlite();
    build_xapian();
  }
  ~Corpus() {
    qe_close(handle);
    sqlite3_finalize(search);
    sqlite3_close(db);
    xapian.reset();
    std::filesystem::remove_all(root);
  }

  void build_qe() {
    using namespace qe;
    auto opened = open_store(root + "/store", OpenOptions{}, shared_os_file_system(), create_system_clock());
    if (!opened.ok()) std::abort();
    std::shared_ptr<Store> store(std::move(opened).value());
    for (size_t first = 0; first < glosses.size(); first += 2000) {
      std::vector<WriteDocument> docs;
      for (size_t i = first; i < std::min(glosses.size(), first + 2000); ++i) {
        WriteDocument d;
        d.record.id = doc_id_from_halves(0, i + 1);
        d.record.revision = 1;
        d.record.timestamp = static_cast<int64_t>(i);
        d.record.vector = {1.0f, 0.0f, 0.0f, 0.0f};
        d.record.text = std::vector<uint8_t>(glosses[i].begin(), glosses[i].end());
        docs.push_back(std::move(d));
      }
      if (!upsert_documents(*store, WriteRequest{std::nullopt, std::move(docs)}).ok()) std::abort();
    }
    if (!seal_active_segment(*store, create_cancel_state(), *store->file_system).ok()) std::abort();
    auto h = register_handle(store, std::nullopt);
    if (!h.ok()) std::abort();
    handle = h.value();
    this->store = store;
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

struct Latencies {
  std::vector<double> micros;
  void report(benchmark::State& state) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
};

void BM_qe(benchmark::State& state) {
  Corpus& c = Corpus::get();
  const auto& queries = c.queries[state.range(0)];
  const uint64_t k = static_cast<uint64_t>(state.range(1));
  std::vector<std::string> texts;
  for (const auto& q : queries) texts.push_back(join(q, " ", ""));
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      qe_query_request r{};
      r.abi_size = sizeof r;
      r.text = text.data();
      r.text_len = text.size();
      r.k = k;
      alignas(8) qe_query_result result{};
      result.abi_size = sizeof result;
      const auto start = Clock::now();
      if (qe_query(c.handle, &r, &result) != QE_OK) std::abort();
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      hits += result.hit_count;
      qe_query_result_free(&result);
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

void BM_sqlite_fts5(benchmark::State& state) {
  Corpus& c = Corpus::get();
  std::vector<std::string> texts;
  for (const auto& q : c.queries[state.range(0)]) texts.push_back(join(q, " OR ", "\""));
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const auto start = Clock::now();
      sqlite3_bind_text(c.search, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      while (sqlite3_step(c.search) == SQLITE_ROW) ++hits;
      sqlite3_reset(c.search);
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

void BM_xapian(benchmark::State& state) {
  Corpus& c = Corpus::get();
  Xapian::QueryParser parser;
  parser.set_stemmer(Xapian::Stem("english"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_ALL);
  parser.set_default_op(Xapian::Query::OP_OR);
  std::vector<std::string> texts;
  for (const auto& q : c.queries[state.range(0)]) texts.push_back(join(q, " ", ""));
  Latencies lat;
  uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const auto start = Clock::now();
      Xapian::Enquire enquire(*c.xapian);
      enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
      enquire.set_query(parser.parse_query(text));
      Xapian::MSet mset = enquire.get_mset(0, 10);
      hits += mset.size();
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

}  // namespace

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

std::vector<std::string> gloss_words(const std::string& gloss) {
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
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      hits += ran->entries.size();
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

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
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
}

void run_xapian(benchmark::State& state, const std::vector<std::string>& texts, unsigned flags) {
  Corpus& c = Corpus::get();
  Xapian::QueryParser parser;
  parser.set_database(*c.xapian);
  parser.set_stemmer(Xapian::Stem("english"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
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
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  lat.report(state);
  state.counters["hits_per_query"] = double(hits) / double(lat.micros.size());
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
void BM_sqlite_fts5_phrase(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& p : phrases()) texts.push_back("\"" + join(p, " ", "") + "\"");
  run_sqlite(state, texts);
}
void BM_xapian_phrase(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& p : phrases()) texts.push_back("\"" + join(p, " ", "") + "\"");
  run_xapian(state, texts, Xapian::QueryParser::FLAG_PHRASE);
}

void BM_qe_prefix(benchmark::State& state) {
  std::vector<qe::LexicalQueryTerm> queries;
  for (const std::string& p : prefixes()) {
    qe::LexicalQueryTerm q;
    q.form = qe::LexicalQueryTerm::Form::TermsWithTrailingPrefix;
    q.text = p;
    q.field_weights = {{0, 1000}};
    queries.push_back(std::move(q));
  }
  run_structured(state, queries);
}
void BM_sqlite_fts5_prefix(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const std::string& p : prefixes()) texts.push_back(p + "*");
  run_sqlite(state, texts);
}
void BM_xapian_prefix(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const std::string& p : prefixes()) texts.push_back(p + "*");
  run_xapian(state, texts, Xapian::QueryParser::FLAG_WILDCARD);
}

}  // namespace

BENCHMARK(BM_qe_phrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xapian_phrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_fts5_phrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qe_prefix)->Unit(benchmark::kMillisecond);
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
      qe_query_request r{};
      r.abi_size = sizeof r;
      r.text = text.data();
      r.text_len = text.size();
      r.k = 10;
      alignas(8) qe_query_result result{};
      result.abi_size = sizeof result;
      alignas(8) qe_query_snippets out{};
      out.abi_size = sizeof out;
      const auto start = Clock::now();
      if (qe_query_with_snippets(c.handle, &r, 160, &result, &out) != QE_OK) std::abort();
      lat.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      for (uint64_t i = 0; i < out.snippet_count; ++i) snippet_bytes += out.snippets[i].text_length;
      snippets += out.snippet_count;
      qe_query_snippets_free(&out);
      qe_query_result_free(&result);
    }
  }
  lat.report(state);
  state.counters["bytes_per_snippet"] = snippets == 0 ? 0.0 : double(snippet_bytes) / double(snippets);
}

BENCHMARK(BM_qe_snippets)->DenseRange(1, 3)->ArgName("terms")->Unit(benchmark::kMillisecond);
