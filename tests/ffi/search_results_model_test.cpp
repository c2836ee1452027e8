// A randomized model test of what the search calls return. Random writes,
// deletes, seals, merges, purges and reopens run against a store and against
// an in-memory model of its live documents; after each step the test asks the
// store text queries (terms and trailing prefixes, with snippets and filters),
// exact vector searches and hybrid queries, and compares scores, order and
// ties with values the model computes itself: BM25 over the live documents,
// squared distances summed in f64, and the hybrid fusion of both.
// QE_RESULTS_SEED repeats a run (round r uses seed + r), QE_RESULTS_ROUNDS and
// QE_RESULTS_STEPS make it longer.
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"

namespace qe::test {
namespace {

constexpr uint32_t kNum = 1;  // the one attribute column: a nullable I64
constexpr int64_t kRare = 7;  // a num value few documents carry: filters that keep one row in many
// Words that the analyzer keeps as they are (lower-cased): no stop words or
// number words, and nothing the stemmer shortens. Some share a prefix.
const char* const kWords[] = {"river", "tiger", "piano", "orbit", "lemon", "lemur", "robot", "robin", "tulip", "falcon"};
const char* const kStopWords[] = {"the", "and", "of"};
// Trailing prefixes of three or more bytes, again left alone by the stemmer.
const char* const kPrefixes[] = {"rob", "robi", "lem", "lemo", "tig", "pia", "orb", "riv", "fal", "tul", "zzz"};
const char* const kSeparators[] = {" ", ", ", "  ", " ; "};
// Words of several bytes per character that no query asks for: they take
// positions and move snippet ends to character boundaries.
const char* const kFillers[] = {"café", "über", "naïve", "smörgås"};

using Id = std::pair<uint64_t, uint64_t>;  // (high, low): ordered as the unsigned 128-bit id
std::string describe(const Id& id) { return std::to_string(id.first) + ":" + std::to_string(id.second); }

struct Token {
  std::string term;
  uint32_t start = 0, end = 0;
};

// Where a live document's row is, for the rows BM25 counts and for ties.
enum : int { kActive = -1, kMerged = -2 };

struct Doc {
  uint64_t revision = 0;
  int64_t ts = 0;
  std::optional<int64_t> num;
  std::vector<float> vector;
  std::optional<std::string> text;  // absent: written without text
  std::vector<Token> tokens;        // the analyzed terms of the text
  uint32_t length = 0;              // one past the last token's position (stop words take positions)
  int segment = kActive;            // kActive, a sealed segment number, or kMerged
  uint64_t row_order = 0;           // append order within the active segment
};

// Builds a text from words and separators and analyzes it as the store does
// for such texts: every word takes a position, stop words give no token when
// the tokenizer drops them.
void set_text(Doc& d, const std::vector<std::string>& words, const std::vector<std::string>& separators,
              bool stop_words = true) {
  std::string text;
  uint32_t position = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += separators[i - 1];
    const uint32_t start = static_cast<uint32_t>(text.size());
    text += words[i];
    std::string lower = words[i];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool stop =
        stop_words && std::find(std::begin(kStopWords), std::end(kStopWords), lower) != std::end(kStopWords);
    const bool filler = std::find(std::begin(kFillers), std::end(kFillers), words[i]) != std::end(kFillers);
    if (filler) lower = "~" + lower;  // some term no query names
    if (!stop) {
      d.tokens.push_back({lower, start, static_cast<uint32_t>(text.size())});
      d.length = position + 1;
    }
    ++position;
  }
  d.text = text;
}

uint32_t term_frequency(const Doc& d, const std::string& term) {
  return static_cast<uint32_t>(
      std::count_if(d.tokens.begin(), d.tokens.end(), [&](const Token& t) { return t.term == term; }));
}

double bm25_idf(uint64_t n, uint64_t df) {
  const double big_n = static_cast<double>(n);
  const double d = std::min(static_cast<double>(df), big_n);
  return std::log(((big_n - d) + 0.5) / (d + 0.5) + 1.0);
}
double bm25_term(double idf, double avgdl, uint32_t tf, uint32_t length) {
  if (tf == 0) return 0.0;
  const double denominator = 1.2 * (0.25 + (0.75 * length) / avgdl) + tf;
  return denominator <= 0 ? 0.0 : ((2.2 * tf) * idf) / denominator;
}

// The stored exact score: the negated squared distance, summed in f64 in
// dimension order and rounded once to f32.
float exact_score(const std::vector<float>& q, const std::vector<float>& x) {
  double sum = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    const double diff = static_cast<double>(q[i]) - static_cast<double>(x[i]);
    sum += diff * diff;
  }
  return static_cast<float>(-sum);
}

bool close(double got, double want, double relative) {
  return std::fabs(got - want) <= relative * std::max(std::fabs(want), 1e-300);
}

// A filter of at most two nodes on the num column (a NOT wraps one leaf).
struct Filter {
  uint32_t op = QE_FILTER_EQ;
  int64_t a = 0, b = 0;
  bool lower_inclusive = true, upper_inclusive = false, negated = false;
  bool admits(const Doc& d) const {
    bool pass = false;
    switch (op) {
      case QE_FILTER_EQ: pass = d.num && *d.num == a; break;
      case QE_FILTER_RANGE:
        pass = d.num && (lower_inclusive ? *d.num >= a : *d.num > a) && (upper_inclusive ? *d.num <= b : *d.num < b);
        break;
      case QE_FILTER_PRESENT: pass = d.num.has_value(); break;
      default: pass = !d.num.has_value(); break;
    }
    return negated ? !pass : pass;
  }
};

struct FilterRecord {
  explicit FilterRecord(const Filter& f) {
    value.column_id = kNum;
    value.value_type = 2;
    value.i64_value = f.a;
    qe_filter_node leaf{};
    leaf.op = f.op;
    leaf.column = kNum;
    if (f.op == QE_FILTER_EQ) {
      leaf.values = &value;
      leaf.value_count = 1;
    } else if (f.op == QE_FILTER_RANGE) {
      leaf.has_lower = leaf.has_upper = 1;
      leaf.lower = leaf.upper = value;
      leaf.upper.i64_value = f.b;
      leaf.lower_inclusive = f.lower_inclusive;
      leaf.upper_inclusive = f.upper_inclusive;
    }
    if (f.negated) {
      qe_filter_node root{};
      root.op = QE_FILTER_NOT;
      root.first_child = 1;
      root.child_count = 1;
      nodes = {root, leaf};
    } else {
      nodes = {leaf};
    }
    record.abi_size = sizeof record;
    record.nodes = nodes.data();
    record.node_count = nodes.size();
  }
  qe_attribute_value value{};
  std::vector<qe_filter_node> nodes;
  qe_filter record{};
};

// What one read selects: an optional filter and an optional half-open ts range.
struct Selection {
  std::optional<Filter> filter;
  std::optional<std::pair<int64_t, int64_t>> range;
  bool admits(const Doc& d) const {
    if (range && !(range->first <= d.ts && d.ts < range->second)) return false;
    return !filter || filter->admits(d);
  }
  bool any() const { return filter || range; }
};

// Query options holding a selection's records.
struct Options {
  explicit Options(const Selection& s) {
    if (s.filter) record.emplace(*s.filter);
    options.abi_size = sizeof options;
    options.filter = record ? &record->record : nullptr;
    if (s.range) {
      options.has_timestamp_range = 1;
      options.timestamp_start = s.range->first;
      options.timestamp_end = s.range->second;
    }
  }
  std::optional<FilterRecord> record;
  qe_query_options options{};
};

// The window a snippet must show: anchored at the match span that puts the
// most matches inside it, the earliest among equals (ASCII text, so every
// byte is a character boundary).
struct ExpectedSnippet {
  uint64_t start = 0, end = 0;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // absolute
};
std::optional<ExpectedSnippet> expected_snippet(const Doc& d, const std::set<std::string>& terms, uint64_t width) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const Token& t : d.tokens)
    if (terms.count(t.term)) spans.emplace_back(t.start, t.end);
  if (spans.empty()) return std::nullopt;
  const uint64_t length = d.text->size();
  std::optional<ExpectedSnippet> best;
  size_t best_count = 0;
  for (const auto& span : spans) {
    ExpectedSnippet w;
    w.start = std::min<uint64_t>(span.first, length);
    w.end = std::min<uint64_t>(w.start + width, length);
    while (w.end < length && (static_cast<unsigned char>((*d.text)[w.end]) & 0xC0) == 0x80) ++w.end;
    for (const auto& s : spans)
      if (s.first >= w.start && s.second <= w.end) w.spans.push_back(s);
    if (!best || w.spans.size() > best_count) {
      best_count = w.spans.size();
      best = w;
    }
  }
  return best;
}

class SearchResultsModelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != 0) qe_close(handle_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
    handle_ = 0;
    root_.clear();
  }

  // ---- Random values -------------------------------------------------------
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  float unit() { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng_); }

  std::vector<float> random_vector() {
    // Now and then a vector some live document already has, so that exact
    // distances tie and the id decides.
    if (!live_.empty() && chance(0.2)) return std::next(live_.begin(), static_cast<long>(pick(live_.size())))->second.vector;
    std::vector<float> v;
    for (size_t i = 0; i < dims_; ++i) v.push_back(chance(0.1) ? 0.5f : unit());
    return v;
  }

  Doc random_doc() {
    Doc d;
    d.ts = between(0, 9);
    if (chance(0.8)) d.num = chance(0.04) ? kRare : between(-2, 2);
    d.vector = random_vector();
    if (chance(0.9)) {
      std::vector<std::string> words, separators;
      for (size_t i = 1 + pick(6); i > 0; --i) {
        std::string w = chance(0.15) ? kStopWords[pick(std::size(kStopWords))] : kWords[pick(std::size(kWords))];
        if (chance(0.07)) {
          words.push_back(kFillers[pick(std::size(kFillers))]);
          separators.push_back(" ");
        }
        if (chance(0.15)) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        words.push_back(w);
        separators.push_back(kSeparators[pick(std::size(kSeparators))]);
      }
      set_text(d, words, separators, stop_words_);
    }
    return d;
  }

  Selection random_selection() {
    Selection s;
    if (chance(0.5)) {
      Filter f;
      const uint32_t ops[] = {QE_FILTER_EQ, QE_FILTER_RANGE, QE_FILTER_PRESENT, QE_FILTER_ABSENT};
      f.op = ops[pick(std::size(ops))];
      f.a = chance(0.2) ? kRare : between(-2, 2);
      f.b = f.a + between(0, 3);
      f.lower_inclusive = chance(0.5);
      f.upper_inclusive = chance(0.5);
      f.negated = chance(0.25);
      s.filter = f;
    }
    if (chance(0.3)) {
      const int64_t start = between(0, 8);
      s.range = std::make_pair(start, start + between(1, 6));
    }
    return s;
  }

  // ---- Store ---------------------------------------------------------------
  void open_store(uint32_t access_mode = 0) {
    const qe_attribute_declaration attributes[] = {{kNum, 0, "num", 3, 2, 1}};
    qe_namespace_schema schema{};
    schema.abi_size = sizeof schema;
    schema.attributes = attributes;
    schema.attribute_count = 1;
    schema.has_vector_space = 1;
    schema.dimensions = static_cast<uint32_t>(dims_);
    schema.epoch = epoch_ ? &*epoch_ : nullptr;
    const qe_namespace_open_request request = c_namespace_open_request(root_, "docs", &schema, access_mode);
    ASSERT_EQ(qe_namespace_open(&request, &handle_), QE_OK) << last_error(0);
  }
  void create_store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-results-model-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    open_store();
  }
  std::string error() { return last_error(handle_); }
  void note(const std::string& what) { history_.push_back(std::to_string(history_.size()) + ": " + what); }

  // ---- Writes --------------------------------------------------------------
  void upsert(const std::vector<Id>& ids, std::vector<Doc> docs) {
    std::string written;
    std::vector<std::vector<qe_attribute_value>> values(docs.size());
    std::vector<qe_upsert_document> records(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      Doc& d = docs[i];
      const auto it = live_.find(ids[i]);
      d.revision = std::max(it != live_.end() ? it->second.revision : 0, revisions_[ids[i]]) + 1;
      revisions_[ids[i]] = d.revision;
      written += " " + describe(ids[i]) + "@" + std::to_string(d.revision) + " \"" + d.text.value_or("<none>") + "\"";
      if (d.num) {
        qe_attribute_value v{};
        v.column_id = kNum;
        v.value_type = 2;
        v.i64_value = *d.num;
        values[i].push_back(v);
      }
      records[i] = c_upsert_record(ids[i].first, ids[i].second, d.revision, d.ts, d.vector,
                                   d.text ? std::string_view(*d.text) : std::string_view(), {}, values[i]);
    }
    note("upsert" + written);
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = records.data();
    request.document_count = records.size();
    request.dimension = dims_;
    qe_write_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_upsert(handle_, &request, &result), QE_OK) << error();
    for (size_t i = 0; i < docs.size(); ++i) {
      Doc& d = docs[i];
      // A version of an id that has a row in the active segment, live or
      // deleted, takes over that row; any other is appended.
      d.segment = kActive;
      const auto row = active_rows_.find(ids[i]);
      d.row_order = row != active_rows_.end() ? row->second.first : next_row_++;
      active_rows_[ids[i]] = {d.row_order, d.text.has_value()};
      for (const Token& t : d.tokens) ever_terms_.insert(t.term);
      ever_vectors_.push_back(d.vector);
      live_[ids[i]] = d;
    }
  }

  void step_upsert() {
    std::vector<Id> ids;
    std::vector<Doc> docs;
    for (size_t i = 1 + pick(big_ ? 30 : 6); i > 0; --i) {
      const Id id = ids_[pick(ids_.size())];
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;  // one version per id and batch
      ids.push_back(id);
      docs.push_back(random_doc());
    }
    upsert(ids, docs);
  }

  // `count` ids drawn from the id pool, gone from the model, as (high, low)
  // word pairs; `listed` names them for the step history.
  std::vector<uint64_t> remove_ids(size_t count, std::string& listed) {
    std::vector<uint64_t> words;
    for (; count > 0; --count) {
      const Id id = ids_[pick(ids_.size())];
      words.insert(words.end(), {id.first, id.second});
      listed += " " + describe(id);
      live_.erase(id);
    }
    return words;
  }

  void step_delete() {
    std::string listed;
    const std::vector<uint64_t> words = remove_ids(1 + pick(3), listed);
    note("delete" + listed);
    ASSERT_EQ(delete_c_ids(handle_, words), QE_OK) << error();
  }

  void step_seal() {
    note("seal");
    ASSERT_EQ(seal_c_store(handle_), QE_OK) << error();
    const int segment = next_segment_++;
    sealed_by_seal_.insert(segment);
    segment_has_text_[segment] = active_has_text();
    active_rows_.clear();
    for (auto& [id, d] : live_)
      if (d.segment == kActive) d.segment = segment;
  }

  // Merging folds every small sealed segment into one. Whether a merged
  // segment keeps a lexical region for text-less rows is left open unless a
  // live row of it has text.
  void step_merge() {
    note("merge sealed");
    sealed_order_known_ = false;
    qe_merge_sealed_request request{16, 0, 0};
    qe_merge_sealed_result result{16, 0, 0};
    ASSERT_EQ(qe_merge_sealed(handle_, &request, &result), QE_OK) << error();
    bool text = false;
    for (const auto& [id, d] : live_) text = text || (d.segment != kActive && d.text);
    const int segment = next_segment_++;
    segment_has_text_[segment] = text;
    for (auto& [id, d] : live_)
      if (d.segment != kActive) d.segment = text ? segment : kMerged;
  }

  // A purge removes every row of its ids; whether the rewritten segments keep
  // their lexical regions is left open.
  void step_purge() {
    std::string listed;
    const std::vector<uint64_t> words = remove_ids(1 + pick(2), listed);
    note("purge" + listed);
    sealed_order_known_ = false;
    qe_purge_request request{};
    request.abi_size = sizeof request;
    request.doc_ids = words.data();
    request.doc_id_count = words.size() / 2;
    qe_purge_result admitted{};
    admitted.abi_size = sizeof admitted;
    ASSERT_EQ(qe_purge(handle_, &request, &admitted), QE_OK) << error();
    qe_await_physical_purge_request await{};
    await.abi_size = sizeof await;
    await.purge_token = admitted.purge_token;
    qe_await_physical_purge_result purged{};
    purged.abi_size = sizeof purged;
    ASSERT_EQ(qe_await_physical_purge(handle_, &await, &purged), QE_OK) << error();
    for (size_t i = 0; i < words.size(); i += 2) active_rows_.erase(Id(words[i], words[i + 1]));
    for (auto& [id, d] : live_)
      if (!d.text && d.segment != kActive) d.segment = kMerged;
  }

  // A reopen; now and then the store is first read through a read-only
  // handle, which replays the log the same way.
  void step_reopen() {
    const bool read_only = chance(0.4);
    note(read_only ? "reopen, reading read-only first" : "reopen");
    ASSERT_EQ(qe_close(handle_), QE_OK) << error();
    handle_ = 0;
    if (read_only) {
      open_store(1);
      ASSERT_FALSE(HasFatalFailure());
      check_reads();
      ASSERT_EQ(qe_close(handle_), QE_OK) << error();
      handle_ = 0;
    }
    open_store();
  }

  // ---- Corpus statistics ----------------------------------------------------
  // N counts the live rows of every segment that has a lexical source (one
  // whose rows include text), T the field lengths of the live rows; rows
  // filtered out by a query count like any other. nullopt: N is not known.
  struct Corpus {
    uint64_t n = 0, total = 0;
    double avgdl() const { return static_cast<double>(total) / static_cast<double>(n); }
  };
  std::optional<Corpus> corpus() const {
    Corpus c;
    for (const auto& [id, d] : live_) {
      c.total += d.length;
      if (d.text) {
        ++c.n;
      } else if (d.segment == kMerged) {
        return std::nullopt;
      } else if (d.segment == kActive ? active_has_text() : segment_has_text_.at(d.segment)) {
        ++c.n;
      }
    }
    return c;
  }
  uint64_t live_df(const std::string& term) const {
    uint64_t df = 0;
    for (const auto& [id, d] : live_) df += term_frequency(d, term) > 0;
    return df;
  }
  // Without a single analyzed token in a live row there are no statistics.
  bool corpus_empty() const {
    uint64_t total = 0;
    for (const auto& [id, d] : live_) total += d.length;
    return total == 0;
  }

  // ---- Checks shared by the text reads --------------------------------------
  struct Scored {
    Id id;
    double score;
  };

  // Hits of a lexical result against the model's scores of the selected,
  // matching documents: the best k by score, each score within a relative
  // 1e-12 (the model sums the same f64 terms, perhaps in another order).
  // Bit-equal scores keep sealed rows before active ones and active rows in
  // append order. `exact` false: the scores are not known, only the ids.
  void expect_lexical_hits(const qe_query_result& result, std::vector<Scored> want, uint64_t k, bool exact) {
    std::sort(want.begin(), want.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::map<Id, double> by_id;
    for (const Scored& s : want) by_id[s.id] = s.score;
    ASSERT_EQ(result.hit_count, std::min<uint64_t>(k, want.size()));
    EXPECT_EQ(result.figures[1] & 0xffffffffu, 1u) << "query kind";
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    std::set<Id> seen;
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const qe_query_hit& h = hits[i];
      const Id id(h.doc_id_high, h.doc_id_low);
      SCOPED_TRACE("hit " + std::to_string(i) + " " + describe(id));
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit";
      EXPECT_EQ(h.has_doc_id, 1u);
      EXPECT_EQ(h.has_revision, 1u);
      EXPECT_EQ(h.vector_ranked, 0u);
      EXPECT_EQ(h.lexical_ranked, 1u);
      EXPECT_EQ(h.lexical_score, h.rank_score);
      const auto it = by_id.find(id);
      if (it == by_id.end()) {
        ADD_FAILURE() << "not a selected live document holding a query term";
        continue;
      }
      EXPECT_EQ(h.revision, live_.at(id).revision);
      if (exact) {
        EXPECT_TRUE(close(h.rank_score, it->second, 1e-12)) << h.rank_score << " vs model " << it->second;
      }
      if (i == 0) continue;
      const qe_query_hit& p = hits[i - 1];
      EXPECT_GE(p.rank_score, h.rank_score) << "out of rank order";
      if (p.rank_score == h.rank_score) {
        const Doc& a = live_.at(Id(p.doc_id_high, p.doc_id_low));
        const Doc& b = live_.at(id);
        // Equal scores go by source (sealed segments in manifest order, the
        // active segment last), then row.
        const auto position = [&](const Doc& x) -> std::optional<std::pair<int, uint64_t>> {
          if (x.segment == kActive) return std::make_pair(INT32_MAX, x.row_order);
          if (!sealed_order_known_ || !sealed_by_seal_.count(x.segment)) return std::nullopt;
          return std::make_pair(x.segment, x.row_order);
        };
        const auto pa = position(a), pb = position(b);
        if (pa && pb) { EXPECT_LT(*pa, *pb) << "tied hits out of source and row order"; }
        if (a.segment == kActive) {
          EXPECT_EQ(b.segment, kActive) << "a tie puts an active row before a sealed one";
          if (b.segment == kActive) { EXPECT_LT(a.row_order, b.row_order) << "tied active rows out of row order: " << describe(Id(p.doc_id_high, p.doc_id_low)) << " \"" << a.text.value_or("") << "\" before \"" << b.text.value_or("") << "\""; }
        }
      }
    }
    if (!exact || result.hit_count == 0) return;
    // Every document scoring clearly above the last hit was returned.
    const double last = hits[result.hit_count - 1].rank_score;
    for (const Scored& s : want)
      if (s.score > last * (1 + 1e-9)) { EXPECT_TRUE(seen.count(s.id)) << describe(s.id) << " (" << s.score << ") missing"; }
  }

  void expect_snippets(const qe_query_result& result, const qe_query_snippets& snippets, uint64_t width,
                       const std::function<std::set<std::string>(const Doc&)>& terms_of, bool required) {
    ASSERT_EQ(snippets.snippet_count, result.hit_count);
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      SCOPED_TRACE("snippet of hit " + std::to_string(i) + " " + describe(id));
      const auto it = live_.find(id);
      if (it == live_.end()) continue;  // reported by the hit checks
      const Doc& d = it->second;
      const qe_snippet_record& s = snippets.snippets[i];
      const std::optional<ExpectedSnippet> want = d.text ? expected_snippet(d, terms_of(d), width) : std::nullopt;
      if (required) { EXPECT_TRUE(want.has_value()) << "model: no match in \"" << d.text.value_or("") << "\""; }
      ASSERT_EQ(s.present, want ? 1u : 0u) << "text \"" << d.text.value_or("") << "\"";
      if (!want) continue;
      EXPECT_EQ(std::string(s.text ? s.text : "", s.text_length), d.text->substr(want->start, want->end - want->start))
          << "text \"" << *d.text << "\", width " << width;
      EXPECT_EQ(s.truncated_at_start, want->start != 0 ? 1u : 0u);
      EXPECT_EQ(s.truncated_at_end, want->end < d.text->size() ? 1u : 0u);
      std::vector<std::pair<uint64_t, uint64_t>> relative, absolute;
      for (uint64_t r = 0; r < s.highlight_range_count; ++r)
        relative.emplace_back(s.highlight_ranges[2 * r], s.highlight_ranges[2 * r + 1]);
      std::vector<std::pair<uint64_t, uint64_t>> want_relative;
      for (const auto& [a, b] : want->spans) want_relative.emplace_back(a - want->start, b - want->start);
      EXPECT_EQ(relative, want_relative) << "highlights in \"" << *d.text << "\"";
      qe_snippet_source_ranges ranges{};
      ranges.abi_size = sizeof ranges;
      ASSERT_EQ(qe_query_snippet_source_ranges(&snippets, i, &ranges), QE_OK) << error();
      EXPECT_EQ(ranges.source_start, want->start);
      EXPECT_EQ(ranges.source_end, want->end);
      for (uint64_t r = 0; r < ranges.highlight_range_count; ++r)
        absolute.emplace_back(ranges.highlight_ranges[2 * r], ranges.highlight_ranges[2 * r + 1]);
      EXPECT_EQ(absolute, want->spans);
    }
  }

  // The request points into `text`, which must outlive it.
  qe_query_request text_request(const std::string& text, uint64_t k) { return text_query_request(text, k); }

  // Runs a query through qe_query, qe_query_filtered or, for a text query
  // with snippets, qe_query_with_snippets.
  qe_status run_query(const qe_query_request& r, const Selection& s, uint64_t snippet_bytes, qe_query_result& result,
                      qe_query_snippets& snippets) {
    result = qe_query_result{};
    result.abi_size = sizeof result;
    snippets = qe_query_snippets{};
    snippets.abi_size = sizeof snippets;
    if (s.any() || (snippet_bytes != 0 && chance(0.5))) {
      const Options options(s);
      return qe_query_filtered(handle_, &r, s.any() || chance(0.5) ? &options.options : nullptr, snippet_bytes,
                               &result, snippet_bytes ? &snippets : nullptr);
    }
    if (snippet_bytes != 0) return qe_query_with_snippets(handle_, &r, snippet_bytes, &result, &snippets);
    return qe_query(handle_, &r, &result);
  }
  void release(qe_query_result& result, qe_query_snippets& snippets, uint64_t snippet_bytes) {
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
    if (snippet_bytes) { EXPECT_EQ(qe_query_snippets_free(&snippets), QE_OK); }
  }
  // A text leg over a store without analyzed tokens is refused.
  bool refused_for_empty_corpus(qe_status status) {
    if (status == QE_OK || !corpus_empty()) return false;
    EXPECT_EQ(status, QE_ERR_INVALID_ARGUMENT) << error();
    EXPECT_NE(error().find("corpus statistics"), std::string::npos) << error();
    return true;
  }

  // Random query words: terms (repeats allowed), now and then a stop word or
  // a word no document has.
  std::vector<std::string> random_query_words(size_t most) {
    std::vector<std::string> words;
    for (size_t i = 1 + pick(most); i > 0; --i) {
      words.push_back(chance(0.1) ? "zebra" : kWords[pick(std::size(kWords))]);
      if (chance(0.1)) words.back()[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words.back()[0])));
    }
    if (chance(0.15)) words.insert(words.begin() + static_cast<long>(pick(words.size() + 1)), kStopWords[pick(3)]);
    return words;
  }
  static std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
  }
  std::vector<std::string> analyzed(const std::vector<std::string>& words) const {
    std::vector<std::string> terms;
    for (std::string w : words) {
      for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!stop_words_ || std::find(std::begin(kStopWords), std::end(kStopWords), w) == std::end(kStopWords)) {
        terms.push_back(w);
      }
    }
    return terms;
  }

  // BM25 of a list of (term, weight) clauses for every selected live document
  // that holds one of them; each clause adds its term score times its weight,
  // with the idf of the term's live document frequency.
  std::vector<Scored> bm25_scores(const std::vector<std::pair<std::string, double>>& clauses, const Selection& s,
                                  const Corpus& c) const {
    std::vector<double> idf;
    for (const auto& [term, w] : clauses) idf.push_back(bm25_idf(c.n, live_df(term)));
    std::vector<Scored> out;
    for (const auto& [id, d] : live_) {
      if (!s.admits(d)) continue;
      double score = 0;
      bool matched = false;
      for (size_t j = 0; j < clauses.size(); ++j) {
        const uint32_t tf = term_frequency(d, clauses[j].first);
        matched = matched || tf > 0;
        score += bm25_term(idf[j], c.avgdl(), tf, d.length) * clauses[j].second;
      }
      if (matched) out.push_back({id, score});
    }
    return out;
  }

  // ---- Reads ---------------------------------------------------------------
  void check_term_query() {
    const std::vector<std::string> words = random_query_words(5);
    const std::vector<std::string> terms = analyzed(words);
    const std::string text = joined(words);
    const Selection s = chance(0.4) ? random_selection() : Selection{};
    const uint64_t k = chance(0.3) ? 100 : 1 + pick(8);
    const uint64_t snippet_bytes = chance(0.4) ? 1 + pick(30) : 0;
    SCOPED_TRACE("text query \"" + text + "\", k " + std::to_string(k) + (s.any() ? ", selected" : "") +
                 (snippet_bytes ? ", snippets of " + std::to_string(snippet_bytes) : ""));
    qe_query_request r = text_request(text, k);
    qe_query_result result;
    qe_query_snippets snippets;
    const qe_status status = run_query(r, s, snippet_bytes, result, snippets);
    if (refused_for_empty_corpus(status)) return;
    ASSERT_EQ(status, QE_OK) << error();
    const std::optional<Corpus> c = corpus();
    std::vector<std::pair<std::string, double>> clauses;
    for (const std::string& t : terms) clauses.emplace_back(t, 1.0);
    expect_lexical_hits(result, bm25_scores(clauses, s, c.value_or(Corpus{1, 1})), k, c.has_value());
    if (snippet_bytes) {
      const std::set<std::string> term_set(terms.begin(), terms.end());
      expect_snippets(result, snippets, snippet_bytes, [&](const Doc&) { return term_set; }, true);
    }
    release(result, snippets, snippet_bytes);
  }

  // The clauses of a trailing-prefix query; `known` is set when the number of
  // vocabulary terms with the prefix is certain.
  std::vector<std::pair<std::string, double>> prefix_clauses(const std::vector<std::string>& leading,
                                                             const std::string& prefix, bool& known) const {
    std::set<std::string> live_terms;
    for (const auto& [id, d] : live_)
      for (const Token& t : d.tokens) live_terms.insert(t.term);
    std::vector<std::string> matches, ever;
    for (const std::string& t : live_terms)
      if (t.rfind(prefix, 0) == 0) matches.push_back(t);
    for (const std::string& t : ever_terms_)
      if (t.rfind(prefix, 0) == 0) ever.push_back(t);
    std::vector<std::pair<std::string, double>> clauses;
    for (const std::string& t : analyzed(leading)) clauses.emplace_back(t, 1.0);
    const double weight = static_cast<double>(std::max<uint64_t>(1, 1000 / std::max<size_t>(ever.size(), 1))) / 1000.0;
    for (const std::string& t : matches) clauses.emplace_back(t, weight);
    known = matches == ever;
    return clauses;
  }

  // A text whose last token is a prefix of three or more bytes: the leading
  // terms at full weight, then every vocabulary term with that prefix at
  // weight 1000 div n (in thousandths). The vocabulary may still hold terms
  // of dead rows, so n is known only when the live and the ever-written terms
  // agree on the prefix.
  void check_prefix_query() {
    std::vector<std::string> leading = chance(0.6) ? random_query_words(2) : std::vector<std::string>{};
    const std::string prefix = kPrefixes[pick(std::size(kPrefixes))];
    const std::string text = joined(leading) + (leading.empty() ? "" : " ") + prefix;
    const Selection s = chance(0.3) ? random_selection() : Selection{};
    const uint64_t k = chance(0.3) ? 100 : 1 + pick(8);
    const uint64_t snippet_bytes = chance(0.4) ? 1 + pick(30) : 0;
    SCOPED_TRACE("prefix query \"" + text + "\", k " + std::to_string(k) + (s.any() ? ", selected" : "") +
                 (snippet_bytes ? ", snippets of " + std::to_string(snippet_bytes) : ""));
    qe_query_request r = text_request(text, k);
    r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
    qe_query_result result;
    qe_query_snippets snippets;
    const qe_status status = run_query(r, s, snippet_bytes, result, snippets);
    if (refused_for_empty_corpus(status)) return;
    ASSERT_EQ(status, QE_OK) << error();

    bool known = false;
    const auto clauses = prefix_clauses(leading, prefix, known);
    const std::optional<Corpus> c = corpus();
    known = known && c.has_value();
    expect_lexical_hits(result, bm25_scores(clauses, s, c.value_or(Corpus{1, 1})), k, known);
    if (snippet_bytes) {
      // The snippet shows the query's terms that the row holds.
      std::set<std::string> all;
      for (const auto& [t, w] : clauses) all.insert(t);
      expect_snippets(result, snippets, snippet_bytes, [&](const Doc&) { return all; }, true);
    }
    release(result, snippets, snippet_bytes);
  }

  std::vector<float> random_query_vector() {
    if (!live_.empty() && chance(0.2)) return std::next(live_.begin(), static_cast<long>(pick(live_.size())))->second.vector;
    std::vector<float> q;
    for (size_t i = 0; i < dims_; ++i) q.push_back(1.5f * unit());
    return q;
  }

  // The exact answer: live selected documents by exact score descending, the
  // smaller id first among equal scores, cut to k.
  std::vector<std::pair<Id, float>> exact_answer(const std::vector<float>& q, const Selection& s, uint64_t k) const {
    std::vector<std::pair<Id, float>> all;
    for (const auto& [id, d] : live_)
      if (s.admits(d)) all.emplace_back(id, exact_score(q, d.vector));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (all.size() > k) all.resize(k);
    return all;
  }

  // Exact tier: qe_search, qe_search_filtered, or a vector-only qe_query.
  void check_exact_search() {
    const std::vector<float> q = random_query_vector();
    const uint64_t k = 1 + pick(10);
    Selection s;
    if (chance(0.4)) s.filter = random_selection().filter;
    const bool through_query = chance(0.3);
    if (through_query && chance(0.5)) s.range = random_selection().range;
    const auto want = exact_answer(q, s, k);
    std::vector<std::pair<Id, float>> got;
    SCOPED_TRACE(std::string(through_query ? "vector query" : "search") + ", k " + std::to_string(k) +
                 (s.any() ? ", selected" : ""));
    if (through_query) {
      qe_query_request r{};
      r.abi_size = sizeof r;
      r.vector = q.data();
      r.vector_len = r.dimension = dims_;
      r.k = k;
      r.has_tier = 1;
      r.tier = 1;
      qe_query_result result;
      qe_query_snippets snippets;
      ASSERT_EQ(run_query(r, s, 0, result, snippets), QE_OK) << error();
      EXPECT_EQ(result.figures[1] & 0xffffffffu, 0u) << "query kind";
      const auto* hits = static_cast<const qe_query_hit*>(result.hits);
      for (uint64_t i = 0; i < result.hit_count; ++i) {
        const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
        got.emplace_back(id, static_cast<float>(hits[i].rank_score));
        EXPECT_EQ(hits[i].rank_score, static_cast<double>(static_cast<float>(hits[i].rank_score)));
        EXPECT_EQ(hits[i].vector_value, -hits[i].rank_score);
        EXPECT_EQ(hits[i].vector_ranked, 1u);
        const auto it = live_.find(id);
        if (it != live_.end()) { EXPECT_EQ(hits[i].revision, it->second.revision) << describe(id); }
      }
      EXPECT_EQ(qe_query_result_free(&result), QE_OK);
    } else {
      const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
      qe_search_filtered_request r{};
      r.abi_size = sizeof r;
      r.search.abi_size = sizeof r.search;
      r.search.vector = q.data();
      r.search.vector_len = r.search.dimension = dims_;
      r.search.k = k;
      r.search.has_tier = 1;
      r.search.tier = 1;
      r.filter = record ? &record->record : nullptr;
      qe_search_result result{};
      result.abi_size = sizeof result;
      ASSERT_EQ(record ? qe_search_filtered(handle_, &r, &result) : qe_search(handle_, &r.search, &result), QE_OK)
          << error();
      const auto* hits = static_cast<const qe_search_hit*>(result.hits);
      for (uint64_t i = 0; i < result.hit_count; ++i) {
        const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
        got.emplace_back(id, hits[i].score);
        EXPECT_EQ(hits[i].has_version, 1u);
        const auto it = live_.find(id);
        if (it != live_.end()) { EXPECT_EQ(hits[i].revision, it->second.revision) << describe(id); }
      }
      EXPECT_EQ(qe_search_result_free(&result), QE_OK);
    }
    EXPECT_EQ(listed(got), listed(want));
  }
  static std::string listed(const std::vector<std::pair<Id, float>>& hits) {
    std::string out;
    char score[32];
    for (const auto& [id, s] : hits) {
      std::snprintf(score, sizeof score, "%.9g", static_cast<double>(s));
      out += " " + describe(id) + "=" + score;
    }
    return out;
  }

  // Code-space tiers (2, and no preference over a view of codes): the scores
  // may be estimates, but the hits are distinct selected live documents.
  void check_coded_search() {
    const std::vector<float> q = random_query_vector();
    const uint64_t k = 1 + pick(10);
    Selection s;
    if (chance(0.4)) s.filter = random_selection().filter;
    const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
    qe_search_filtered_request r{};
    r.abi_size = sizeof r;
    r.search.abi_size = sizeof r.search;
    r.search.vector = q.data();
    r.search.vector_len = r.search.dimension = dims_;
    r.search.k = k;
    if (chance(0.5)) r.search.has_tier = 1, r.search.tier = 2;
    r.filter = record ? &record->record : nullptr;
    qe_search_result result{};
    result.abi_size = sizeof result;
    SCOPED_TRACE("search of tier " + std::to_string(r.search.tier) + ", k " + std::to_string(k));
    ASSERT_EQ(record ? qe_search_filtered(handle_, &r, &result) : qe_search(handle_, &r.search, &result), QE_OK)
        << error();
    size_t selected = 0;
    for (const auto& [id, d] : live_) selected += s.admits(d);
    EXPECT_EQ(result.hit_count, std::min<uint64_t>(k, selected));
    std::set<Id> seen;
    const auto* hits = static_cast<const qe_search_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit " << describe(id);
      const auto it = live_.find(id);
      EXPECT_TRUE(it != live_.end() && s.admits(it->second)) << describe(id) << " is not a selected live document";
      if (it != live_.end()) { EXPECT_EQ(hits[i].revision, it->second.revision); }
      if (i > 0) { EXPECT_GE(hits[i - 1].score, hits[i].score); }
    }
    EXPECT_EQ(qe_search_result_free(&result), QE_OK);
  }

  // Hybrid: every selected live document fuses a · (dmax − d) / dmax +
  // (1 − a) · s / bmax, d its exact squared distance, s its BM25 score (0
  // without a match), bmax the best s, and dmax the view's certified distance
  // ceiling. The ceiling comes from row-norm bounds, so the test reads it
  // back from the hit farthest away and checks that it bounds every row.
  void check_hybrid() {
    const std::vector<float> q = random_query_vector();
    const std::vector<std::string> words = random_query_words(2);
    // Now and then the text leg ends in a prefix and runs structured.
    const std::string prefix = chance(0.3) ? kPrefixes[pick(std::size(kPrefixes))] : "";
    const std::string text = joined(words) + (prefix.empty() ? "" : " " + prefix);
    const uint64_t k = 1 + pick(10);
    const Selection s = chance(0.3) ? random_selection() : Selection{};
    qe_query_request r = text_request(text, k);
    if (!prefix.empty()) r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
    r.vector = q.data();
    r.vector_len = r.dimension = dims_;
    double alpha = 0.7;
    const size_t mode = pick(5);
    if (mode == 0) r.has_alpha = 1, r.alpha = alpha = 0.0;
    if (mode == 1) r.has_alpha = 1, r.alpha = alpha = 1.0;
    if (mode == 2) r.has_alpha = 1, r.alpha = alpha = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (mode == 3) r.rules_enabled = 1, r.identifier_token = 1, alpha = 0.4;
    // Few rounds force the last window over every row; the answer stays.
    if (chance(0.3)) r.has_max_rounds = 1, r.max_rounds = pick(3);
    const uint64_t snippet_bytes = chance(0.3) ? 1 + pick(30) : 0;
    SCOPED_TRACE("hybrid query \"" + text + "\", alpha " + std::to_string(alpha) + ", k " + std::to_string(k) +
                 (s.any() ? ", selected" : "") + (snippet_bytes ? ", snippets of " + std::to_string(snippet_bytes) : ""));
    qe_query_result result;
    qe_query_snippets snippets;
    const qe_status status = run_query(r, s, snippet_bytes, result, snippets);
    if (refused_for_empty_corpus(status)) return;
    ASSERT_EQ(status, QE_OK) << error();

    bool known = true;
    std::vector<std::pair<std::string, double>> clauses;
    if (prefix.empty()) {
      for (const std::string& t : analyzed(words)) clauses.emplace_back(t, 1.0);
    } else {
      clauses = prefix_clauses(words, prefix, known);
    }
    // Unknown statistics leave only the checks that need no BM25 value.
    const std::optional<Corpus> c = known ? corpus() : std::nullopt;
    std::map<Id, double> bm25;
    double bmax = 0;
    for (const Scored& sc : bm25_scores(clauses, s, c.value_or(Corpus{1, 1}))) {
      bm25[sc.id] = sc.score;
      bmax = std::max(bmax, sc.score);
    }
    struct Entry {
      Id id;
      double d, s;
    };
    std::vector<Entry> selected;
    double farthest = 0, largest_norm = 0, query_norm = 0;
    for (float x : q) query_norm += static_cast<double>(x) * x;
    query_norm = std::sqrt(query_norm);
    for (const auto& [id, d] : live_) {
      double norm = 0;
      for (float x : d.vector) norm += static_cast<double>(x) * x;
      largest_norm = std::max(largest_norm, std::sqrt(norm));
      const double distance = -static_cast<double>(exact_score(q, d.vector));
      farthest = std::max(farthest, distance);
      if (s.admits(d)) selected.push_back({id, distance, bm25.count(id) ? bm25[id] : 0.0});
    }
    for (const std::vector<float>& v : ever_vectors_) {
      double norm = 0;
      for (float x : v) norm += static_cast<double>(x) * x;
      largest_norm = std::max(largest_norm, std::sqrt(norm));
    }
    ASSERT_EQ(result.hit_count, std::min<uint64_t>(k, selected.size()));
    if (result.hit_count == 0) return release(result, snippets, snippet_bytes);
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    // bmax 0 leaves the ranking to the distances.
    const double a = bmax == 0 ? 1.0 : alpha;
    EXPECT_EQ(result.figures[1] & 0xffffffffu, 2u) << "query kind";
    EXPECT_EQ(result.figures[3] & 0xffffffffu, 1u) << "fusion summary";
    EXPECT_EQ(result.figures[4], std::bit_cast<uint64_t>(a)) << "effective fusion weight";
    EXPECT_GE(result.figures[5], 1u) << "fusion rounds";
    std::map<Id, const Entry*> by_id;
    for (const Entry& e : selected) by_id[e.id] = &e;
    const auto lexical_part = [&](double score) { return bmax == 0 ? 0.0 : (1 - a) * (score / bmax); };

    // The ceiling, read back from the farthest hit: its vector part is
    // a · (dmax − d) / dmax.
    std::optional<double> dmax;
    const qe_query_hit* far = nullptr;
    for (uint64_t i = 0; i < result.hit_count && a > 0; ++i)
      if (hits[i].vector_value > 0 && (!far || hits[i].vector_value > far->vector_value)) far = &hits[i];
    if (far && c) {
      const double v = (far->rank_score - lexical_part(far->lexical_score)) / a;
      if (v < 1) dmax = far->vector_value / (1 - v);
    }
    if (dmax) {
      EXPECT_GE(*dmax, farthest * (1 - 1e-9)) << "the distance ceiling is below a live row's distance";
      const double bound = (query_norm + largest_norm) * (query_norm + largest_norm);
      EXPECT_LE(*dmax, bound * (1 + 1e-3) + 1e-9) << "the distance ceiling is far above the row norms allow";
    }
    const double ceiling = dmax.value_or(farthest);
    const auto fused = [&](const Entry& e) {
      return a * (ceiling == 0 ? 1.0 : (ceiling - e.d) / ceiling) + lexical_part(e.s);
    };
    std::set<Id> seen;
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const qe_query_hit& h = hits[i];
      const Id id(h.doc_id_high, h.doc_id_low);
      SCOPED_TRACE("hybrid hit " + std::to_string(i) + " " + describe(id));
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit";
      EXPECT_EQ(h.has_doc_id, 1u);
      EXPECT_EQ(h.vector_ranked, 1u);
      EXPECT_EQ(h.lexical_ranked, 1u);
      const auto it = by_id.find(id);
      if (it == by_id.end()) {
        ADD_FAILURE() << "not a selected live document";
        continue;
      }
      EXPECT_EQ(h.vector_value, it->second->d);
      if (c) {
        EXPECT_TRUE(close(h.lexical_score, it->second->s, 1e-12) || (h.lexical_score == 0 && it->second->s == 0))
            << h.lexical_score << " vs model " << it->second->s;
        if (dmax || a == 0) { EXPECT_NEAR(h.rank_score, fused(*it->second), 1e-9); }
      }
      if (i == 0) continue;
      EXPECT_GE(hits[i - 1].rank_score, h.rank_score) << "out of rank order";
      if (hits[i - 1].rank_score == h.rank_score) {
        EXPECT_LT(Id(hits[i - 1].doc_id_high, hits[i - 1].doc_id_low), id) << "tie not broken by the smaller id";
      }
    }
    if (c && (dmax || a == 0)) {
      const double last = hits[result.hit_count - 1].rank_score;
      for (const Entry& e : selected)
        if (fused(e) > last + 1e-9) { EXPECT_TRUE(seen.count(e.id)) << describe(e.id) << " (" << fused(e) << ") missing"; }
    }
    if (snippet_bytes) {
      std::set<std::string> term_set;
      for (const auto& [t, w] : clauses) term_set.insert(t);
      expect_snippets(result, snippets, snippet_bytes, [&](const Doc&) { return term_set; }, false);
    }
    release(result, snippets, snippet_bytes);
  }

  // A hybrid query over a view with a graph: its vector leg may be
  // approximate, but every hit is a distinct selected live document whose
  // distance is exact.
  void expect_graph_hybrid(const std::vector<float>& q, uint64_t k, const Selection& s) {
    const std::string text = kWords[pick(std::size(kWords))];
    qe_query_request r = text_request(text, k);
    r.vector = q.data();
    r.vector_len = r.dimension = dims_;
    const uint64_t snippet_bytes = chance(0.3) ? 16 : 0;
    SCOPED_TRACE("hybrid query \"" + text + "\" over a graph");
    qe_query_result result;
    qe_query_snippets snippets;
    ASSERT_EQ(run_query(r, s, snippet_bytes, result, snippets), QE_OK) << error();
    size_t selected = 0;
    for (const auto& [id, d] : live_) selected += s.admits(d);
    EXPECT_EQ(result.hit_count, std::min<uint64_t>(k, selected));
    std::set<Id> seen;
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit " << describe(id);
      const auto it = live_.find(id);
      if (it == live_.end() || !s.admits(it->second)) {
        ADD_FAILURE() << describe(id) << " is not a selected live document";
        continue;
      }
      if (hits[i].vector_ranked) {
        EXPECT_EQ(hits[i].vector_value, -static_cast<double>(exact_score(q, it->second.vector))) << describe(id);
      }
      if (i > 0) { EXPECT_GE(hits[i - 1].rank_score, hits[i].rank_score); }
    }
    release(result, snippets, snippet_bytes);
  }

  void check_reads() {
    check_term_query();
    check_prefix_query();
    check_exact_search();
    check_coded_search();
    check_hybrid();
  }

  void run_round(uint32_t seed, int steps) {
    rng_.seed(seed);
    dims_ = 3 + pick(4);
    // The store's tokenizer: the default, or one of the three profiles an
    // epoch declares; profile 1 keeps stop words (and does not stem).
    const size_t profile = pick(4);
    epoch_.reset();
    if (profile < 3) {
      epoch_ = epoch_record("results", static_cast<uint32_t>(dims_));
      epoch_->tokenizer_profile = static_cast<uint32_t>(profile);
    }
    stop_words_ = profile != 1;
    note(profile < 3 ? "a store of tokenizer profile " + std::to_string(profile) : std::string("a store without epoch"));
    const uint64_t highs[] = {0, 1, 0x8000000000000000ull, UINT64_MAX};
    std::set<Id> ids;
    // Now and then enough documents for several hybrid windows and for the
    // term executor that scores only the filtered rows.
    big_ = chance(0.3);
    const size_t count = big_ ? 80 + pick(100) : 8 + pick(24);
    while (ids.size() < count) ids.emplace(highs[pick(4)], between(1, 60));
    ids_.assign(ids.begin(), ids.end());
    create_store();
    if (HasFatalFailure()) return;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const size_t roll = pick(100);
      if (roll < 45) step_upsert();
      else if (roll < 60) step_delete();
      else if (roll < 75) step_seal();
      else if (roll < 81) step_merge();
      else if (roll < 84) step_purge();
      else if (roll < 90) step_reopen();
      else note("reads only");
      if (!HasFailure()) check_reads();
      if (HasFailure()) {
        ADD_FAILURE() << "the steps of the failing round:\n" << step_history(history_);
        return;
      }
    }
  }

  void reset() {
    TearDown();
    live_.clear();
    revisions_.clear();
    ever_terms_.clear();
    ever_vectors_.clear();
    segment_has_text_.clear();
    history_.clear();
    active_rows_.clear();
    sealed_by_seal_.clear();
    sealed_order_known_ = true;
    next_segment_ = 0;
    next_row_ = 0;
  }

  std::mt19937_64 rng_;
  size_t dims_ = 4;
  bool big_ = false;
  std::optional<qe_epoch_request> epoch_;  // graphs need a declared epoch
  bool stop_words_ = true;                 // the tokenizer drops stop words
  std::vector<Id> ids_;
  std::map<Id, Doc> live_;
  std::map<Id, uint64_t> revisions_;  // the highest revision written per id
  std::set<std::string> ever_terms_;
  std::vector<std::vector<float>> ever_vectors_;
  std::map<int, bool> segment_has_text_;
  // Segments written by a seal, in manifest order until a merge or a purge
  // may have moved them.
  std::set<int> sealed_by_seal_;
  bool sealed_order_known_ = true;
  // The active segment's rows by id: append order and whether the row has
  // text (deleted rows stay until the next seal).
  std::map<Id, std::pair<uint64_t, bool>> active_rows_;
  bool active_has_text() const {
    return std::any_of(active_rows_.begin(), active_rows_.end(), [](const auto& r) { return r.second.second; });
  }
  int next_segment_ = 0;
  uint64_t next_row_ = 0;
  std::vector<std::string> history_;
  std::string root_;
  uint64_t handle_ = 0;
};

// The vocabulary's premise, checked once: each word is its own term and the
// prefixes find exactly the words that begin with them, and a leading stop
// word takes a position.
TEST_F(SearchResultsModelTest, TheVocabularyAnalyzesToItself) {
  rng_.seed(1);
  create_store();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Id> ids;
  std::vector<Doc> docs;
  for (const char* word : kWords) {
    ids.emplace_back(0, ids.size() + 1);
    Doc d;
    d.vector.assign(dims_, 0.0f);
    set_text(d, {"the", word}, {" "});
    docs.push_back(d);
  }
  upsert(ids, docs);
  ASSERT_FALSE(HasFatalFailure());
  const size_t n = std::size(kWords);
  // Every document has length 2 and every word occurs once.
  const double score = bm25_term(bm25_idf(n, 1), 2.0, 1, 2);
  for (size_t flags : {0, 1}) {
    for (size_t i = 0; i < n + std::size(kPrefixes); ++i) {
      const std::string text = i < n ? kWords[i] : kPrefixes[i - n];
      if (flags == 0 && i >= n) continue;
      SCOPED_TRACE((flags ? "prefix query " : "query ") + text);
      qe_query_request r = text_request(text, 100);
      r.lexical_flags = static_cast<uint32_t>(flags);
      qe_query_result result{};
      result.abi_size = sizeof result;
      ASSERT_EQ(qe_query(handle_, &r, &result), QE_OK) << error();
      std::set<uint64_t> got, want;
      for (size_t w = 0; w < n; ++w)
        if (std::string(kWords[w]).rfind(text, 0) == 0) want.insert(w + 1);
      const auto* hits = static_cast<const qe_query_hit*>(result.hits);
      for (uint64_t h = 0; h < result.hit_count; ++h) {
        got.insert(hits[h].doc_id_low);
        const double weight = flags ? static_cast<double>(1000 / want.size()) / 1000.0 : 1.0;
        EXPECT_TRUE(close(hits[h].rank_score, score * weight, 1e-12)) << hits[h].rank_score << " vs " << score * weight;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(qe_query_result_free(&result), QE_OK);
    }
  }
}

// A trailing prefix that matches more than 32 terms keeps the 32 with the
// most live documents (the byte-wise smaller term among equals), each at
// weight 31 thousandths; a term left only in dead rows counts no documents.
TEST_F(SearchResultsModelTest, AWidePrefixKeepsItsThirtyTwoCommonestTerms) {
  rng_.seed(2);
  create_store();
  ASSERT_FALSE(HasFatalFailure());
  // 40 terms in byte order: "zapq" and two consonants the stemmer leaves alone.
  std::vector<std::string> terms;
  for (char a : std::string("bdfhkmptvwxz"))
    for (char b : std::string("bdfhkm")) terms.push_back(std::string("zapq") + a + b);
  terms.resize(40);
  std::vector<Id> ids;
  std::vector<Doc> docs;
  std::map<std::string, std::vector<Id>> holders;
  for (size_t i = 0; i < terms.size(); ++i) {
    for (size_t copy = 0; copy <= (i * 7) % 4; ++copy) {
      ids.emplace_back(1, ids.size() + 1);
      holders[terms[i]].push_back(ids.back());
      Doc d;
      d.vector.assign(dims_, 0.0f);
      set_text(d, {terms[i]}, {});
      docs.push_back(d);
    }
  }
  upsert(ids, docs);
  step_seal();
  // The most common term ends up in dead rows only.
  const std::string gone = terms[3];
  std::vector<uint64_t> words;
  for (const Id& id : holders[gone]) words.insert(words.end(), {id.first, id.second}), live_.erase(id);
  qe_delete_request request{};
  request.abi_size = sizeof request;
  request.ids = words.data();
  request.id_count = words.size() / 2;
  qe_write_result written{};
  written.abi_size = sizeof written;
  ASSERT_EQ(qe_delete(handle_, &request, &written), QE_OK) << error();

  std::vector<std::pair<uint64_t, std::string>> ranked;  // (live df, term)
  for (const std::string& t : terms) ranked.emplace_back(live_df(t), t);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  ranked.resize(32);
  std::vector<std::pair<std::string, double>> clauses;
  for (const auto& [df, t] : ranked) clauses.emplace_back(t, 0.031);
  const std::optional<Corpus> c = corpus();
  ASSERT_TRUE(c.has_value());
  const std::vector<Scored> want = bm25_scores(clauses, Selection{}, *c);

  const std::string prefix = "zapq";
  qe_query_request r = text_request(prefix, 1000);
  r.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
  qe_query_result result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_query(handle_, &r, &result), QE_OK) << error();
  expect_lexical_hits(result, want, 1000, true);
  EXPECT_EQ(qe_query_result_free(&result), QE_OK);
}

// Wide rows: enough scalars for the exact scan to be split among the query
// pool's workers, with many exact ties across the chunks.
TEST_F(SearchResultsModelTest, ExactScansSplitAcrossWorkersRankAsOne) {
  rng_.seed(3);
  dims_ = 1024;
  create_store();
  ASSERT_FALSE(HasFatalFailure());
  for (uint64_t i = 0; i < 700; ++i) ids_.emplace_back(i % 2, i);
  const auto write = [&](size_t first, size_t count) {
    std::vector<Id> ids(ids_.begin() + static_cast<long>(first), ids_.begin() + static_cast<long>(first + count));
    std::vector<Doc> docs;
    for (size_t i = 0; i < count; ++i) {
      Doc d;
      d.ts = between(0, 9);
      if (chance(0.8)) d.num = between(-2, 2);
      // Half the rows repeat one of a few vectors, so that scores tie.
      if (chance(0.5)) {
        d.vector.assign(dims_, 0.25f * static_cast<float>(pick(3)));
      } else {
        for (size_t j = 0; j < dims_; ++j) d.vector.push_back(unit());
      }
      docs.push_back(d);
    }
    upsert(ids, docs);
  };
  const auto queries = [&] {
    for (int i = 0; i < 6 && !HasFailure(); ++i) check_exact_search();
  };
  write(0, 300);
  queries();
  step_seal();
  queries();
  write(300, 400);
  queries();
}

// Graph search over a segment large enough for maintenance to give it a
// graph: whatever the beam finds, a hit is a selected live document with its
// current revision and its exact score, and recall against brute force stays
// high. QE_RESULTS_GRAPH_ROWS sets the segment's size.
TEST_F(SearchResultsModelTest, GraphSearchReturnsLiveRowsWithExactScores) {
  // Building a graph over 30,000 rows takes most of a minute under the
  // sanitizers, so this runs when asked for.
  if (!std::getenv("QE_RESULTS_GRAPH_ROWS")) GTEST_SKIP() << "set QE_RESULTS_GRAPH_ROWS (30000 or more) to run";
  rng_.seed(static_cast<uint64_t>(env_or("QE_RESULTS_SEED", 20240917)));
  dims_ = 4;
  epoch_ = epoch_record("results-graph", static_cast<uint32_t>(dims_));
  create_store();
  ASSERT_FALSE(HasFatalFailure());
  const int rows = env_or("QE_RESULTS_GRAPH_ROWS", 31000);
  const auto write = [&](int first, int count) {
    std::vector<Id> ids;
    std::vector<Doc> docs;
    for (int i = first; i < first + count; ++i) {
      ids.emplace_back(i % 3 == 0 ? 1 : 0, static_cast<uint64_t>(i));
      Doc d;
      d.ts = between(0, 9);
      if (chance(0.8)) d.num = between(-2, 2);
      for (size_t j = 0; j < dims_; ++j) d.vector.push_back(unit());
      if (chance(0.1)) set_text(d, {kWords[pick(std::size(kWords))]}, {});
      docs.push_back(d);
    }
    upsert(ids, docs);
  };
  for (int first = 0; first < rows; first += 2000) write(first, std::min(2000, rows - first));
  step_seal();
  // Deleted and replaced rows stay in the segment as dead rows; the rewrite
  // drops the graph, which maintenance then builds over all rows.
  for (const auto& [id, d] : live_) ids_.push_back(id);
  for (int i = 0; i < 100; ++i) step_delete();
  for (int i = 0; i < 10; ++i) write(static_cast<int>(pick(static_cast<size_t>(rows))), 20);
  step_seal();
  step_merge();
  qe_maintain_request maintain{sizeof(qe_maintain_request), 0, 600'000'000'000ull, UINT64_MAX};
  qe_maintain_result maintained{};
  maintained.abi_size = sizeof maintained;
  ASSERT_EQ(qe_maintain(handle_, &maintain, &maintained), QE_OK) << error();
  ASSERT_EQ(maintained.graphs_built, 1u);
  // New documents in the active segment, searched exactly beside the graph.
  write(rows, 300);
  ASSERT_FALSE(HasFatalFailure());

  size_t found = 0, wanted = 0;
  for (int query = 0; query < 40; ++query) {
    const std::vector<float> q = random_query_vector();
    const uint64_t k = 1 + pick(20);
    Selection s;
    if (query % 2) s.filter = random_selection().filter;
    const bool graph_only = query < 30;  // later: a second, graph-less segment
    if (query == 30) step_seal();
    const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
    qe_search_filtered_request r{};
    r.abi_size = sizeof r;
    r.search.abi_size = sizeof r.search;
    r.search.vector = q.data();
    r.search.vector_len = r.search.dimension = dims_;
    r.search.k = k;
    if (graph_only && chance(0.7)) r.search.has_tier = 1, r.search.tier = 3, r.search.graph_extra = pick(5);
    r.filter = record ? &record->record : nullptr;
    qe_search_result result{};
    result.abi_size = sizeof result;
    SCOPED_TRACE("graph query " + std::to_string(query) + ", tier " + std::to_string(r.search.tier) + ", k " +
                 std::to_string(k) + (record ? ", filtered" : ""));
    ASSERT_EQ(record ? qe_search_filtered(handle_, &r, &result) : qe_search(handle_, &r.search, &result), QE_OK)
        << error();
    // Unfiltered, the graph segment is traversed or pruned by its norm
    // bounds; a filter may send it to an exact scan instead.
    if (r.search.tier == 3 && !record) {
      EXPECT_GE(result.figures[4] + result.figures[10], 1u) << "the graph segment was neither traversed nor pruned";
    }
    const auto want = exact_answer(q, s, k);
    std::set<Id> exact_ids, seen;
    for (const auto& [id, score] : want) exact_ids.insert(id);
    EXPECT_EQ(result.hit_count, want.size());
    const auto* hits = static_cast<const qe_search_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      EXPECT_TRUE(seen.insert(id).second) << "repeated hit " << describe(id);
      const auto it = live_.find(id);
      if (it == live_.end() || !s.admits(it->second)) {
        ADD_FAILURE() << describe(id) << " is not a selected live document";
        continue;
      }
      EXPECT_EQ(hits[i].revision, it->second.revision) << describe(id);
      EXPECT_EQ(hits[i].score, exact_score(q, it->second.vector)) << describe(id);
      if (i > 0) { EXPECT_GE(hits[i - 1].score, hits[i].score); }
      found += exact_ids.count(id);
    }
    wanted += want.size();
    EXPECT_EQ(qe_search_result_free(&result), QE_OK);
    if (query % 4 == 0) expect_graph_hybrid(q, k, s);
  }
  // A loose floor: the graph may miss a few neighbours, not most of them.
  EXPECT_GE(static_cast<double>(found), 0.8 * static_cast<double>(wanted)) << found << " of " << wanted;
}

TEST_F(SearchResultsModelTest, RandomStepsRankAsTheModelSays) {
  const uint32_t seed = env_seed("QE_RESULTS_SEED", 20240917u);
  const int rounds = env_or("QE_RESULTS_ROUNDS", 3);
  const int steps = env_or("QE_RESULTS_STEPS", 40);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t round_seed = seed + static_cast<uint32_t>(round);
    SCOPED_TRACE("QE_RESULTS_SEED=" + std::to_string(round_seed) + " QE_RESULTS_ROUNDS=1");
    epoch_.reset();
    run_round(round_seed, steps);
    if (HasFailure()) return;
    reset();
  }
}

}  // namespace
}  // namespace qe::test
