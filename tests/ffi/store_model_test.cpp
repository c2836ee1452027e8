// A randomized model test of one store through the C interface. Random steps
// (upserts with plain and conditional revisions, deletes by id and by filter,
// purges, seals, merges, maintenance cycles and reopens) run against a store
// and against a plain in-memory model of its documents; after every step the
// reads (get, count, grouped count, scans in every order, exact vector search
// and one-term text queries, with random filters and time ranges) must agree
// with the model. QE_MODEL_SEED repeats a run (round r uses seed + r),
// QE_MODEL_ROUNDS and QE_MODEL_STEPS make it longer.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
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

enum : uint32_t { kTs = 0, kNum = 1, kReal = 2, kTag = 3, kLabel = 4 };
// Words that are no stop words, number words or compounds, with distinct stems.
const char* const kWords[] = {"apple", "river", "stone", "cloud", "maple", "tiger", "piano", "orbit"};
const char* const kStrings[] = {"red", "green", "blue", "", "grün"};
const char* const kMetadata[] = {"", "{\"k\":1}", "méta"};
const double kReals[] = {-1.5, -0.0, 0.0, 0.5, 2.0};

using Id = std::pair<uint64_t, uint64_t>;  // (high, low): ordered as the unsigned 128-bit id

struct Doc {
  uint64_t revision = 0;
  int64_t ts = 0;
  std::string text, metadata;
  std::vector<float> vector;
  std::optional<int64_t> num;
  std::optional<double> real;
  std::optional<std::string> tag, label;
};

// The rows the store holds for one id: a live document, or dead rows only.
// Dead rows keep the highest revision written unless a merge may have dropped
// them (rows_known false); ids without any row are not in the model.
struct Entry {
  std::optional<Doc> live;
  uint64_t revision = 0;
  bool rows_known = true;
};
using Model = std::map<Id, Entry>;

struct Filter {
  uint32_t op = 0;
  uint32_t column = 0;
  std::vector<qe_attribute_value> values;
  uint32_t has_lower = 0, has_upper = 0, lower_inclusive = 0, upper_inclusive = 0;
  qe_attribute_value lower{}, upper{};
  std::vector<Filter> children;
};

// The C record of a filter tree: node 0 is the root, children lie in runs.
struct FilterRecord {
  explicit FilterRecord(const Filter& root) {
    nodes.resize(1);
    place(root, 0);
    record.abi_size = sizeof record;
    record.nodes = nodes.data();
    record.node_count = nodes.size();
  }
  void place(const Filter& f, size_t at) {
    const size_t first = nodes.size();
    nodes.resize(first + f.children.size());
    qe_filter_node& n = nodes[at];
    n.op = f.op;
    n.column = f.column;
    n.values = f.values.data();
    n.value_count = f.values.size();
    n.has_lower = f.has_lower;
    n.lower = f.lower;
    n.lower_inclusive = f.lower_inclusive;
    n.has_upper = f.has_upper;
    n.upper = f.upper;
    n.upper_inclusive = f.upper_inclusive;
    n.first_child = f.children.empty() ? 0 : static_cast<uint32_t>(first);
    n.child_count = static_cast<uint32_t>(f.children.size());
    for (size_t i = 0; i < f.children.size(); ++i) place(f.children[i], first + i);
  }
  std::vector<qe_filter_node> nodes;
  qe_filter record{};
};

std::optional<double> numeric(const Doc& d, uint32_t column) {
  if (column == kTs) return static_cast<double>(d.ts);
  if (column == kNum && d.num) return static_cast<double>(*d.num);
  if (column == kReal && d.real) return *d.real;
  return std::nullopt;
}
const std::optional<std::string>& text_of(const Doc& d, uint32_t column) { return column == kTag ? d.tag : d.label; }
bool present(const Doc& d, uint32_t column) {
  return column <= kReal ? numeric(d, column).has_value() : text_of(d, column).has_value();
}
double value_number(const qe_attribute_value& v) {
  return v.value_type == 3 ? v.f64_value : static_cast<double>(v.i64_value);
}
bool equals(const Doc& d, uint32_t column, const qe_attribute_value& v) {
  if (column <= kReal) {
    const auto x = numeric(d, column);
    return x && *x == value_number(v);
  }
  const auto& s = text_of(d, column);
  return s && *s == std::string(v.string_bytes, v.string_length);
}
bool matches(const Filter& f, const Doc& d) {
  const auto any_value = [&] {
    return std::any_of(f.values.begin(), f.values.end(), [&](const auto& v) { return equals(d, f.column, v); });
  };
  switch (f.op) {
    case QE_FILTER_EQ: return equals(d, f.column, f.values[0]);
    case QE_FILTER_NE: return !equals(d, f.column, f.values[0]);
    case QE_FILTER_IN: return any_value();
    case QE_FILTER_NOT_IN: return !any_value();
    case QE_FILTER_RANGE: {
      const auto x = numeric(d, f.column);
      if (!x) return false;
      if (f.has_lower && (f.lower_inclusive ? *x < value_number(f.lower) : *x <= value_number(f.lower))) return false;
      if (f.has_upper && (f.upper_inclusive ? *x > value_number(f.upper) : *x >= value_number(f.upper))) return false;
      return true;
    }
    case QE_FILTER_PRESENT: return present(d, f.column);
    case QE_FILTER_ABSENT: return !present(d, f.column);
    case QE_FILTER_AND:
      return std::all_of(f.children.begin(), f.children.end(), [&](const Filter& c) { return matches(c, d); });
    case QE_FILTER_OR:
      return std::any_of(f.children.begin(), f.children.end(), [&](const Filter& c) { return matches(c, d); });
    default: return !matches(f.children[0], d);
  }
}

// What one read selects: an optional filter and an optional half-open ts range.
struct Selection {
  std::optional<Filter> filter;
  std::optional<std::pair<int64_t, int64_t>> range;
  bool admits(const Doc& d) const {
    if (range && !(range->first <= d.ts && d.ts < range->second)) return false;
    return !filter || matches(*filter, d);
  }
};

Id id_of(const qe_get_document& d) {
  uint64_t w[2];
  std::memcpy(w, d.doc_id, 16);
  return {w[0], w[1]};
}

std::string describe(const Id& id) { return std::to_string(id.first) + ":" + std::to_string(id.second); }

class StoreModelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != 0) qe_close(handle_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // ---- Random values -------------------------------------------------------
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  qe_attribute_value value_for(uint32_t column) {
    qe_attribute_value v{};
    v.column_id = column;
    if (column == kTs || column == kNum) {
      v.value_type = 2;
      v.i64_value = column == kTs ? between(-2, 22) : between(-3, 3);
    } else if (column == kReal) {
      v.value_type = 3;
      v.f64_value = kReals[pick(std::size(kReals))];
    } else {
      v.value_type = 5;
      v.string_bytes = kStrings[pick(std::size(kStrings))];
      v.string_length = std::strlen(v.string_bytes);
    }
    return v;
  }

  Filter random_filter(int depth = 0) {
    Filter f;
    if (depth < 2 && chance(0.35)) {
      f.op = QE_FILTER_AND + static_cast<uint32_t>(pick(3));
      const size_t children = f.op == QE_FILTER_NOT ? 1 : (chance(0.1) ? 0 : 1 + pick(3));
      for (size_t i = 0; i < children; ++i) f.children.push_back(random_filter(depth + 1));
      return f;
    }
    f.column = static_cast<uint32_t>(pick(5));
    const bool is_numeric = f.column <= kReal;
    f.op = QE_FILTER_EQ + static_cast<uint32_t>(pick(is_numeric ? 7 : 6));
    if (f.op >= QE_FILTER_RANGE && !is_numeric) ++f.op;  // RANGE needs a numeric column
    if (f.op == QE_FILTER_EQ || f.op == QE_FILTER_NE) f.values.push_back(value_for(f.column));
    if (f.op == QE_FILTER_IN || f.op == QE_FILTER_NOT_IN)
      for (size_t i = pick(4); i > 0; --i) f.values.push_back(value_for(f.column));
    if (f.op == QE_FILTER_RANGE) {
      f.has_lower = chance(0.7);
      f.has_upper = !f.has_lower || chance(0.6);
      f.lower = value_for(f.column);
      f.upper = value_for(f.column);
      f.lower_inclusive = chance(0.5);
      f.upper_inclusive = chance(0.5);
      if (!f.has_lower) f.lower = qe_attribute_value{};
      if (!f.has_upper) f.upper = qe_attribute_value{};
    }
    return f;
  }

  Selection random_selection() {
    Selection s;
    if (chance(0.5)) s.filter = random_filter();
    if (chance(0.4)) {
      const int64_t start = between(-2, 20);
      s.range = std::make_pair(start, start + between(0, 10));
    }
    return s;
  }

  Doc random_doc(uint64_t revision) {
    Doc d;
    d.revision = revision;
    d.ts = between(0, 19);
    for (size_t i = pick(5); i > 0; --i) {
      std::string word = kWords[pick(std::size(kWords))];
      if (chance(0.2)) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      d.text += (d.text.empty() ? "" : chance(0.3) ? ", " : " ") + word;
    }
    d.metadata = kMetadata[pick(std::size(kMetadata))];
    for (size_t i = 0; i < dims_; ++i) d.vector.push_back(0.25f * static_cast<float>(between(-8, 8)));
    if (chance(0.8)) d.num = between(-3, 3);
    if (chance(0.7)) d.real = kReals[pick(std::size(kReals))];
    if (chance(0.7)) d.tag = kStrings[pick(std::size(kStrings))];
    if (chance(0.6)) d.label = kStrings[pick(std::size(kStrings))];
    return d;
  }

  // ---- Store lifecycle -----------------------------------------------------
  void create_store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-store-model-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    open_store();
  }
  // Opens (the first time: creates) the store "docs" under the root; its
  // schema fixes the attribute columns and the vector space.
  void open_store() {
    const qe_attribute_declaration attributes[] = {{kNum, 0, "num", 3, 2, 1},
                                                   {kReal, 0, "real", 4, 3, 1},
                                                   {kTag, 0, "tag", 3, 5, 1},
                                                   {kLabel, 0, "label", 5, 6, 1}};
    qe_namespace_schema schema{};
    schema.abi_size = sizeof schema;
    schema.attributes = attributes;
    schema.attribute_count = std::size(attributes);
    schema.has_vector_space = 1;
    schema.dimensions = static_cast<uint32_t>(dims_);
    const qe_namespace_open_request request = c_namespace_open_request(root_, "docs", &schema);
    ASSERT_EQ(qe_namespace_open(&request, &handle_), QE_OK) << last_error(0);
  }
  void reopen() {
    ASSERT_EQ(qe_close(handle_), QE_OK) << last_error(handle_);
    handle_ = 0;
    open_store();
  }
  std::string error() { return last_error(handle_); }
  // Records what a step does; a failing round prints the steps it took.
  void note(const std::string& what) { history_.push_back(std::to_string(history_.size()) + ": " + what); }
  static std::string listed(const std::vector<Id>& ids) {
    std::string out;
    for (const Id& id : ids) out += " " + describe(id);
    return out;
  }

  // ---- Writes --------------------------------------------------------------
  // The revision of a new version of `id`: mostly one the store takes, now and
  // then the stored one (skipped) or a lower one (stale), where the model
  // knows the store still holds the revision to compare with.
  uint64_t next_revision(const Model& model, const Id& id) {
    const auto it = model.find(id);
    if (it == model.end()) return 1 + pick(3);
    const uint64_t current = it->second.revision;
    if (it->second.rows_known) {
      if (chance(0.1)) return current;
      if (current > 0 && chance(0.05)) return current - 1;
    }
    return current + 1 + pick(2);
  }

  void step_upsert() {
    const size_t count = 1 + pick(20);
    Model after = model_;
    std::vector<Id> ids;
    std::vector<Doc> docs;
    uint32_t expected = QE_OK;
    for (size_t i = 0; i < count; ++i) {
      const Id id = ids_[pick(std::size(ids_))];
      const Doc d = random_doc(next_revision(after, id));
      ids.push_back(id);
      docs.push_back(d);
      // A later document of the batch sees the earlier ones; dead rows count.
      const auto it = after.find(id);
      if (it != after.end() && d.revision < it->second.revision) expected = QE_ERR_STALE_REVISION;
      if (it != after.end() && d.revision <= it->second.revision) continue;
      after[id] = Entry{d, d.revision, true};
    }
    // Revision conditions are checked against the store before the batch.
    std::vector<qe_revision_condition> conditions;
    std::optional<size_t> conflict_at;
    if (chance(0.25)) {
      for (size_t i = 0; i < count; ++i) {
        const auto it = model_.find(ids[i]);
        const bool live = it != model_.end() && it->second.live;
        qe_revision_condition c{};
        if (chance(0.3)) {
          c.kind = QE_REVISION_CONDITION_ABSENT;
          if (live && !conflict_at) conflict_at = i;
        } else if (chance(0.3)) {
          c.kind = QE_REVISION_CONDITION_EXACTLY;
          c.revision = live && chance(0.8) ? it->second.live->revision : 1 + pick(4);
          if ((!live || it->second.live->revision != c.revision) && !conflict_at) conflict_at = i;
        }
        conditions.push_back(c);
      }
    }
    if (conflict_at) expected = QE_ERR_REVISION_CONFLICT;
    std::string written;
    for (size_t i = 0; i < count; ++i) written += " " + describe(ids[i]) + "@" + std::to_string(docs[i].revision);
    note("upsert" + written + (conditions.empty() ? "" : " with conditions") + ", expecting " +
         qe_error_code_name(expected));

    std::vector<std::vector<qe_attribute_value>> values(count);
    std::vector<qe_upsert_document> records(count);
    for (size_t i = 0; i < count; ++i) {
      const Doc& d = docs[i];
      auto add = [&](uint32_t column, uint32_t type) -> qe_attribute_value& {
        qe_attribute_value v{};
        v.column_id = column;
        v.value_type = type;
        return values[i].emplace_back(v);
      };
      if (d.num) add(kNum, 2).i64_value = *d.num;
      if (d.real) add(kReal, 3).f64_value = *d.real;
      for (uint32_t column : {kTag, kLabel}) {
        if (const auto& s = text_of(d, column)) {
          qe_attribute_value& v = add(column, 5);
          v.string_bytes = s->data();
          v.string_length = s->size();
        } else if (chance(0.2)) {
          add(column, 0);  // an explicit null is no value
        }
      }
      records[i] = c_upsert_record(ids[i].first, ids[i].second, d.revision, d.ts, d.vector, d.text, d.metadata, values[i]);
    }
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = records.data();
    request.document_count = count;
    request.dimension = dims_;
    qe_write_result result{};
    result.abi_size = sizeof result;
    if (conditions.empty()) {
      ASSERT_EQ(qe_upsert(handle_, &request, &result), expected) << error();
    } else {
      qe_upsert_conditional_request conditional{};
      conditional.abi_size = sizeof conditional;
      conditional.upsert = request;
      conditional.conditions = conditions.data();
      conditional.condition_count = conditions.size();
      qe_revision_conflict conflict{};
      conflict.abi_size = sizeof conflict;
      ASSERT_EQ(qe_upsert_conditional(handle_, &conditional, &result, &conflict), expected) << error();
      if (conflict_at) {
        EXPECT_EQ(conflict.entry_index, *conflict_at);
        EXPECT_EQ(Id(conflict.doc_id_high, conflict.doc_id_low), ids[*conflict_at]);
      }
    }
    if (expected == QE_OK) model_ = std::move(after);
  }

  void step_delete() {
    std::vector<uint64_t> words;
    std::vector<Id> ids;
    for (size_t i = 1 + pick(4); i > 0; --i) ids.push_back(i == 1 && chance(0.2) ? kNever : ids_[pick(std::size(ids_))]);
    for (const Id& id : ids) words.insert(words.end(), {id.first, id.second});
    note("delete" + listed(ids));
    ASSERT_EQ(delete_c_ids(handle_, words), QE_OK) << error();
    for (const Id& id : ids) {
      const auto it = model_.find(id);
      if (it != model_.end() && it->second.live) it->second = Entry{std::nullopt, it->second.revision, true};
    }
  }

  void step_delete_where() {
    const Filter filter = random_filter();
    const FilterRecord record(filter);
    std::vector<Id> matched;
    for (const auto& [id, e] : model_)
      if (e.live && matches(filter, *e.live)) matched.push_back(id);
    note("delete where, matching" + listed(matched));
    qe_delete_where_request request{};
    request.abi_size = sizeof request;
    request.filter = &record.record;
    qe_delete_where_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_delete_where(handle_, &request, &result), QE_OK) << error();
    EXPECT_EQ(result.deleted_count, matched.size());
    for (const Id& id : matched) model_.erase(id);  // every row of the id is removed
  }

  void step_purge() {
    std::set<Id> ids;
    for (size_t i = 1 + pick(3); i > 0; --i) ids.insert(ids_[pick(std::size(ids_))]);
    std::vector<uint64_t> words;
    uint64_t unmatched = 0;
    bool certain = true;
    for (const Id& id : ids) {
      words.insert(words.end(), {id.first, id.second});
      const auto it = model_.find(id);
      unmatched += it == model_.end();
      certain = certain && (it == model_.end() || it->second.live || it->second.rows_known);
    }
    const bool by_reopen = chance(0.3);
    note("purge" + listed(std::vector<Id>(ids.begin(), ids.end())) + (by_reopen ? ", finished by a reopen" : ""));
    qe_purge_request request{};
    request.abi_size = sizeof request;
    request.doc_ids = words.data();
    request.doc_id_count = ids.size();
    qe_purge_result admitted{};
    admitted.abi_size = sizeof admitted;
    ASSERT_EQ(qe_purge(handle_, &request, &admitted), QE_OK) << error();
    if (certain) {
      EXPECT_EQ(admitted.unmatched_count, unmatched);
      EXPECT_EQ(admitted.nothing_to_purge, unmatched == ids.size() ? 1u : 0u);
    }
    // Until the purge runs the documents stay as they were.
    check_reads();
    if (by_reopen) {
      reopen();
    } else {
      qe_await_physical_purge_request await{};
      await.abi_size = sizeof await;
      await.purge_token = admitted.purge_token;
      qe_await_physical_purge_result purged{};
      purged.abi_size = sizeof purged;
      ASSERT_EQ(qe_await_physical_purge(handle_, &await, &purged), QE_OK) << error();
      EXPECT_EQ(purged.purged, admitted.nothing_to_purge ? 0u : 1u);
    }
    for (const Id& id : ids) model_.erase(id);
  }

  void step_seal() {
    note("seal");
    ASSERT_EQ(seal_c_store(handle_), QE_OK) << error();
  }

  // Merges and consolidation may drop dead rows, and with them the revision a
  // deleted id was written with.
  void forget_dead_rows() {
    for (auto& [id, e] : model_)
      if (!e.live) e.rows_known = false;
  }

  void step_merge() {
    note("merge sealed");
    qe_merge_sealed_request request{16, 0, 0};
    qe_merge_sealed_result result{16, 0, 0};
    ASSERT_EQ(qe_merge_sealed(handle_, &request, &result), QE_OK) << error();
    forget_dead_rows();
  }

  void step_maintain() {
    const uint64_t budgets[] = {1u << 10, 1u << 16, 1u << 22, UINT64_MAX};
    qe_maintain_request request{24, 0, 60'000'000'000ull, budgets[pick(std::size(budgets))]};
    note("maintain with work budget " + std::to_string(request.work_budget_bytes));
    qe_maintain_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_maintain(handle_, &request, &result), QE_OK) << error();
    forget_dead_rows();
  }

  // ---- Reads ---------------------------------------------------------------
  std::vector<std::pair<Id, const Doc*>> selected(const Selection& s) const {
    std::vector<std::pair<Id, const Doc*>> out;
    for (const auto& [id, e] : model_)
      if (e.live && s.admits(*e.live)) out.emplace_back(id, &*e.live);
    return out;
  }

  void expect_document(const qe_get_document& got, const Doc& want) {
    EXPECT_EQ(got.version_field_0, want.revision);
    EXPECT_EQ(static_cast<int64_t>(got.version_field_1), want.ts);
    EXPECT_EQ(std::vector<float>(got.vector, got.vector + got.vector_length), want.vector);
    EXPECT_EQ(std::string(got.text ? got.text : "", got.text_length), want.text);
    EXPECT_EQ(std::string(got.metadata ? got.metadata : "", got.metadata_length), want.metadata);
    Doc seen;
    for (uint64_t i = 0; i < got.attribute_count; ++i) {
      const qe_attribute_value& v = got.attributes[i];
      const std::string s(v.string_bytes ? v.string_bytes : "", v.string_length);
      if (v.column_id == kNum && v.value_type == 2) seen.num = v.i64_value;
      else if (v.column_id == kReal && v.value_type == 3) seen.real = v.f64_value;
      else if (v.column_id == kTag && v.value_type == 5) seen.tag = s;
      else if (v.column_id == kLabel && v.value_type == 5) seen.label = s;
      else ADD_FAILURE() << "unexpected attribute " << v.column_id << " of type " << v.value_type;
    }
    EXPECT_EQ(seen.num, want.num);
    EXPECT_EQ(seen.real.has_value(), want.real.has_value());
    if (seen.real && want.real) {
      EXPECT_EQ(*seen.real, *want.real);
      EXPECT_EQ(std::signbit(*seen.real), std::signbit(*want.real));
    }
    EXPECT_EQ(seen.tag, want.tag);
    EXPECT_EQ(seen.label, want.label);
  }

  void check_get() {
    std::vector<Id> ids{kNever};
    for (size_t i = 0; i < 8; ++i) ids.push_back(ids_[pick(std::size(ids_))]);
    std::vector<uint64_t> words;
    for (const Id& id : ids) words.insert(words.end(), {id.first, id.second});
    qe_get_result result;
    ASSERT_EQ(get_whole_documents(handle_, words, result), QE_OK) << error();
    ASSERT_EQ(result.document_count, ids.size());
    uint64_t missing = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("get of " + describe(ids[i]));
      const qe_get_document& got = result.documents[i];
      const auto it = model_.find(ids[i]);
      const Doc* want = it != model_.end() && it->second.live ? &*it->second.live : nullptr;
      EXPECT_EQ(id_of(got), ids[i]);
      EXPECT_EQ(got.found, want ? 1u : 0u);
      missing += want == nullptr;
      if (want && got.found) expect_document(got, *want);
    }
    EXPECT_EQ(result.missing_count, missing);
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
  }

  static qe_count_request count_request(const Selection& s, const FilterRecord* record) {
    qe_count_request r{};
    r.abi_size = sizeof r;
    r.filter = record ? &record->record : nullptr;
    if (s.range) {
      r.has_timestamp_range = 1;
      r.timestamp_start = s.range->first;
      r.timestamp_end = s.range->second;
    }
    return r;
  }

  void check_count() {
    const Selection s = random_selection();
    const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
    const qe_count_request request = count_request(s, record ? &*record : nullptr);
    qe_count_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_count(handle_, &request, &result), QE_OK) << error();
    EXPECT_EQ(result.count, selected(s).size());

    // Grouped by the integer or the dictionary column.
    const uint32_t column = chance(0.5) ? kNum : kTag;
    std::map<std::string, uint64_t> tags;
    std::map<int64_t, uint64_t> nums;
    uint64_t nulls = 0;
    for (const auto& [id, d] : selected(s)) {
      if (column == kNum && d->num) ++nums[*d->num];
      else if (column == kTag && d->tag) ++tags[*d->tag];
      else ++nulls;
    }
    qe_count_grouped_request grouped{};
    grouped.abi_size = sizeof grouped;
    grouped.count = request;
    grouped.group_by_attribute = column;
    grouped.group_limit = QE_MAX_COUNT_GROUPS;
    qe_count_grouped_result groups{};
    groups.abi_size = sizeof groups;
    ASSERT_EQ(qe_count_grouped(handle_, &grouped, &groups), QE_OK) << error();
    SCOPED_TRACE("grouped by column " + std::to_string(column));
    EXPECT_EQ(groups.null_count, nulls);
    EXPECT_EQ(groups.total_count, result.count);
    std::vector<std::pair<std::string, uint64_t>> got, want;
    for (uint64_t i = 0; i < groups.group_count; ++i) {
      const qe_attribute_value& k = groups.groups[i].key;
      got.emplace_back(column == kNum ? std::to_string(k.i64_value)
                                      : std::string(k.string_bytes ? k.string_bytes : "", k.string_length),
                       groups.groups[i].count);
    }
    for (const auto& [k, n] : nums) want.emplace_back(std::to_string(k), n);
    for (const auto& [k, n] : tags) want.emplace_back(k, n);
    EXPECT_EQ(got, want);
    EXPECT_EQ(qe_count_grouped_result_free(&groups), QE_OK);
  }

  // Pages through a scan (order 0 storage, 1/2 ts, 3/4 by `attribute`) and
  // returns the ids in page order; every row is compared with the model.
  std::vector<Id> scan_all(uint32_t order, uint32_t attribute, const Selection& s) {
    const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
    const uint64_t limit = 1 + pick(7);
    qe_scan_ordered_request r{};
    r.abi_size = sizeof r;
    r.scan.abi_size = sizeof r.scan;
    r.scan.limit = limit;
    r.scan.order = order;
    r.scan.include_vector = r.scan.include_text = r.scan.include_metadata = r.scan.include_attributes = 1;
    if (s.range) {
      r.scan.has_timestamp_range = 1;
      r.scan.timestamp_start = s.range->first;
      r.scan.timestamp_end = s.range->second;
    }
    r.scan.filter = record ? &record->record : nullptr;
    r.order_attribute_id = order >= 3 ? attribute : 0;
    std::vector<Id> ids;
    for (size_t page = 0;; ++page) {
      qe_scan_result result{};
      result.abi_size = sizeof result;
      const qe_status status = order >= 3 || chance(0.5) ? qe_scan_ordered(handle_, &r, &result)
                                                          : qe_scan(handle_, &r.scan, &result);
      EXPECT_EQ(status, QE_OK) << "page " << page << ": " << error();
      if (status != QE_OK) return ids;
      EXPECT_LE(result.row_count, limit);
      for (uint64_t i = 0; i < result.row_count; ++i) {
        const Id id = id_of(result.rows[i]);
        ids.push_back(id);
        const auto it = model_.find(id);
        EXPECT_TRUE(it != model_.end() && it->second.live) << "scan returned " << describe(id);
        if (it != model_.end() && it->second.live) {
          SCOPED_TRACE("scanned " + describe(id));
          expect_document(result.rows[i], *it->second.live);
        }
      }
      const bool more = result.has_next_cursor != 0;
      if (more) {
        EXPECT_EQ(result.row_count, limit);
        r.scan.cursor_generation = result.generation;
        std::memcpy(r.scan.cursor_segment_id, result.next_cursor_segment_id, 16);
        r.scan.cursor_start = result.next_cursor_start;
        r.scan.cursor_phase = result.next_cursor_phase;
        r.cursor_order = order;
        r.cursor_order_attribute_id = r.order_attribute_id;
      }
      EXPECT_EQ(qe_scan_result_free(&result), QE_OK);
      if (!more || ids.size() > 4 * ids_.size()) return ids;
    }
  }

  void check_scans() {
    {
      const Selection s = random_selection();
      std::vector<Id> got = scan_all(0, 0, s);
      std::sort(got.begin(), got.end());
      std::vector<Id> want;
      for (const auto& [id, d] : selected(s)) want.push_back(id);
      EXPECT_EQ(got, want) << "storage-order scan";
    }
    // Ordered scans: every tie is broken by the id, so the order is exact.
    const uint32_t order = 1 + static_cast<uint32_t>(pick(4));
    const uint32_t attribute = chance(0.5) ? kNum : kReal;
    const Selection s = random_selection();
    auto want = selected(s);
    const auto key = [&](const Doc& d) {
      return order <= 2 ? std::optional<double>(static_cast<double>(d.ts)) : numeric(d, attribute);
    };
    const bool descending = order == 2 || order == 4;
    std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
      const auto ka = key(*a.second), kb = key(*b.second);
      if (ka.has_value() != kb.has_value()) return ka.has_value();
      if (ka && *ka != *kb) return descending ? *ka > *kb : *ka < *kb;
      return a.first < b.first;
    });
    std::vector<Id> want_ids;
    for (const auto& [id, d] : want) want_ids.push_back(id);
    EXPECT_EQ(scan_all(order, attribute, s), want_ids) << "scan in order " << order << " by " << attribute;
  }

  void check_search() {
    std::vector<float> query;
    for (size_t i = 0; i < dims_; ++i) query.push_back(0.25f * static_cast<float>(between(-10, 10)));
    const uint64_t k = 1 + pick(12);
    Selection s;
    if (chance(0.4)) s.filter = random_filter();
    const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
    const auto distance = [&](const Doc& d) {
      float sum = 0;
      for (size_t i = 0; i < dims_; ++i) sum += (d.vector[i] - query[i]) * (d.vector[i] - query[i]);
      return sum;
    };
    std::vector<float> want;
    for (const auto& [id, d] : selected(s)) want.push_back(distance(*d));
    std::sort(want.begin(), want.end());
    want.resize(std::min<size_t>(want.size(), k));

    qe_search_filtered_request r{};
    r.abi_size = sizeof r;
    r.search.abi_size = sizeof r.search;
    r.search.vector = query.data();
    r.search.vector_len = r.search.dimension = dims_;
    r.search.k = k;
    r.search.has_tier = 1;
    r.search.tier = 1;  // exact f32 rows
    r.filter = record ? &record->record : nullptr;
    qe_search_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(record ? qe_search_filtered(handle_, &r, &result) : qe_search(handle_, &r.search, &result), QE_OK)
        << error();
    SCOPED_TRACE(std::string(record ? "filtered " : "") + "search, k " + std::to_string(k));
    std::vector<float> got;
    const auto* hits = static_cast<const qe_search_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      got.push_back(-hits[i].score);
      EXPECT_EQ(hits[i].has_version, 1u);
      const auto it = model_.find(id);
      const bool live = it != model_.end() && it->second.live && s.admits(*it->second.live);
      EXPECT_TRUE(live) << "search hit " << describe(id) << " is not a selected live document";
      if (live) {
        EXPECT_EQ(hits[i].revision, it->second.live->revision);
        EXPECT_EQ(-hits[i].score, distance(*it->second.live)) << describe(id);
      }
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score) << "hits out of rank order at " << i;
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(qe_search_result_free(&result), QE_OK);
  }

  void check_text() {
    const std::string word = kWords[pick(std::size(kWords))];
    const Selection s = chance(0.4) ? random_selection() : Selection{};
    const std::optional<FilterRecord> record = s.filter ? std::optional<FilterRecord>(*s.filter) : std::nullopt;
    std::set<Id> want;
    for (const auto& [id, d] : selected(s)) {
      std::string folded = d->text;
      for (char& c : folded) c = (c == ',') ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if ((" " + folded + " ").find(" " + word + " ") != std::string::npos) want.insert(id);
    }
    qe_query_request r{};
    r.abi_size = sizeof r;
    r.text = word.data();
    r.text_len = word.size();
    r.k = 4 * std::size(ids_);
    qe_query_result result{};
    result.abi_size = sizeof result;
    SCOPED_TRACE("text query \"" + word + "\"" + (s.filter || s.range ? " with a selection" : ""));
    qe_status status;
    if (s.filter || s.range) {
      qe_query_options options{};
      options.abi_size = sizeof options;
      options.filter = record ? &record->record : nullptr;
      if (s.range) {
        options.has_timestamp_range = 1;
        options.timestamp_start = s.range->first;
        options.timestamp_end = s.range->second;
      }
      status = qe_query_filtered(handle_, &r, &options, 0, &result, nullptr);
    } else {
      status = qe_query(handle_, &r, &result);
    }
    // BM25 needs corpus statistics: without a live document holding text the
    // query is refused.
    const bool any_text = std::any_of(model_.begin(), model_.end(),
                                      [](const auto& e) { return e.second.live && !e.second.live->text.empty(); });
    if (status != QE_OK && !any_text) {
      EXPECT_EQ(status, QE_ERR_INVALID_ARGUMENT);
      EXPECT_EQ(error().rfind("corpus statistics unavailable", 0), 0u) << error();
      return;
    }
    ASSERT_EQ(status, QE_OK) << error();
    std::set<Id> got;
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      EXPECT_TRUE(got.insert(id).second) << "text hit " << describe(id) << " repeated";
      const auto it = model_.find(id);
      if (it != model_.end() && it->second.live) {
        EXPECT_EQ(hits[i].revision, it->second.live->revision);
      }
      EXPECT_GT(hits[i].rank_score, 0.0);
      if (i > 0) {
        EXPECT_GE(hits[i - 1].rank_score, hits[i].rank_score) << "hits out of rank order at " << i;
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
  }

  void check_reads() {
    check_get();
    check_count();
    check_scans();
    check_search();
    check_text();
  }

  void run_round(uint32_t seed, int steps) {
    rng_.seed(seed);
    dims_ = chance(0.5) ? 4 : 8;
    const uint64_t highs[] = {0, 1, 0x8000000000000000ull, UINT64_MAX};
    std::set<Id> ids;
    while (ids.size() < 24) ids.emplace(highs[pick(4)], between(1, 1000));
    ids_.assign(ids.begin(), ids.end());
    create_store();
    if (HasFatalFailure()) return;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const size_t roll = pick(100);
      if (roll < 40) step_upsert();
      else if (roll < 52) step_delete();
      else if (roll < 56) step_delete_where();
      else if (roll < 60) step_purge();
      else if (roll < 72) step_seal();
      else if (roll < 77) step_merge();
      else if (roll < 82) step_maintain();
      else if (roll < 88) note("reopen"), reopen();
      else note("reads only");
      if (!HasFailure()) check_reads();
      if (HasFailure()) {
        ADD_FAILURE() << "the steps of the failing round:\n" << step_history(history_);
        return;
      }
    }
  }

  const Id kNever{0x5eed, 0};  // an id that is never written
  std::mt19937_64 rng_;
  size_t dims_ = 4;
  std::vector<Id> ids_;
  Model model_;
  std::vector<std::string> history_;
  std::string root_;
  uint64_t handle_ = 0;
};

TEST_F(StoreModelTest, RandomStepsReadBackAsTheModelSays) {
  const uint32_t seed = env_seed("QE_MODEL_SEED", 20240601u);
  const int rounds = env_or("QE_MODEL_ROUNDS", 4);
  const int steps = env_or("QE_MODEL_STEPS", 80);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t round_seed = seed + static_cast<uint32_t>(round);
    SCOPED_TRACE("QE_MODEL_SEED=" + std::to_string(round_seed) + " QE_MODEL_ROUNDS=1");
    run_round(round_seed, steps);
    if (HasFailure()) return;
    TearDown();
    handle_ = 0;
    root_.clear();
    model_.clear();
    history_.clear();
  }
}

}  // namespace
}  // namespace qe::test
