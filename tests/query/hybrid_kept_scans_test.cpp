// The hybrid rounds answer later exact-tier passes from the scores of the
// first scan of each sealed segment: every outcome matches the one of the
// same query with keeping turned off, bit for bit, over filters, ties at
// the cut, deleted rows, exact zero distances, the forced last round and
// memory budgets that refuse the kept scores.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "fts/analyzer.h"
#include "query/hybrid_query.h"
#include "segment/file_system.h"
#include "store/active_lexical_map.h"
#include "store/deletes.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace qe {
namespace {

constexpr uint64_t kDims = 8;
constexpr uint64_t kSegments = 3;
constexpr uint64_t kRowsPerSegment = 400;

// Rows on four shapes (many exact ties), every third text with "zebra",
// timestamps 0..; some rows deleted after sealing.
std::vector<float> shape_of(uint64_t i) {
  std::vector<float> v(kDims);
  for (uint64_t j = 0; j < kDims; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) * 0.5f;
  return v;
}

std::unique_ptr<Store> make_store(const std::string& path, uint64_t temporary_budget) {
  OpenOptions options;
  options.temporary_memory_budget = temporary_budget;
  auto opened = open_store(path, options, shared_os_file_system(), create_system_clock());
  if (!opened.ok()) return nullptr;
  return std::move(opened).value();
}

bool fill_store(Store& store) {
  for (uint64_t s = 0; s < kSegments; ++s) {
    std::vector<WriteDocument> docs;
    for (uint64_t r = 0; r < kRowsPerSegment; ++r) {
      const uint64_t i = s * kRowsPerSegment + r;
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, i + 1);
      d.record.revision = 1;
      d.record.vector = shape_of(i % 4);
      d.record.timestamp = static_cast<int64_t>(i);
      const std::string text = i % 3 == 0 ? "zebra stripe" : "plain grass";
      d.record.text = Bytes(text.begin(), text.end());
      docs.push_back(std::move(d));
    }
    if (!upsert_documents(store, WriteRequest{std::nullopt, std::move(docs)}).ok()) return false;
    if (!seal_active_segment(store, nullptr, *shared_os_file_system()).ok()) return false;
  }
  std::vector<DocId> deleted;
  for (uint64_t i = 5; i < kSegments * kRowsPerSegment; i += 17) deleted.push_back(doc_id_from_halves(0, i + 1));
  return delete_documents(store, deleted, {}).ok();
}

// Distinct rows without ties.
std::vector<float> spread_of(uint64_t i) {
  std::vector<float> v(kDims);
  for (uint64_t j = 0; j < kDims; ++j) v[j] = static_cast<float>(((i + 1) * (2 * j + 3) * 2654435761u) % 1000) * 0.01f;
  return v;
}

template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void expect_same(const HybridOutcome& kept, const HybridOutcome& plain) {
  ASSERT_EQ(kept.hits.size(), plain.hits.size());
  for (size_t i = 0; i < kept.hits.size(); ++i) {
    const FusedHit &a = kept.hits[i], &b = plain.hits[i];
    EXPECT_EQ(a.doc_id, b.doc_id) << i;
    EXPECT_EQ(a.has_vector_score, b.has_vector_score) << i;
    EXPECT_TRUE(same_bits(a.distance, b.distance)) << i;
    EXPECT_EQ(a.has_lexical_score, b.has_lexical_score) << i;
    EXPECT_TRUE(same_bits(a.bm25, b.bm25)) << i;
    EXPECT_TRUE(same_bits(a.fused, b.fused)) << i;
  }
  const QueryContext &x = kept.context, &y = plain.context;
  EXPECT_EQ(x.fusion, y.fusion);
  EXPECT_EQ(x.hybrid_words, y.hybrid_words);
  EXPECT_EQ(x.lexical_words, y.lexical_words);
  EXPECT_EQ(x.outcome, y.outcome);
  EXPECT_EQ(x.plan_flags, y.plan_flags);
  EXPECT_EQ(x.plan_fourth, y.plan_fourth);
  EXPECT_EQ(x.rescore_summary, y.rescore_summary);
  EXPECT_EQ(x.vector_plan.worker_ids, y.vector_plan.worker_ids);
  EXPECT_EQ(x.vector_plan.scanned_elements, y.vector_plan.scanned_elements);
  EXPECT_EQ(x.vector_plan.scanned_bytes, y.vector_plan.scanned_bytes);
  EXPECT_EQ(x.vector_plan.worker_count, y.vector_plan.worker_count);
  EXPECT_EQ(x.vector_plan.graph_words, y.vector_plan.graph_words);
  ASSERT_EQ(x.vector_plan.entries.size(), y.vector_plan.entries.size());
  for (size_t i = 0; i < x.vector_plan.entries.size(); ++i) {
    const SegmentPlanEntry &a = x.vector_plan.entries[i], &b = y.vector_plan.entries[i];
    EXPECT_EQ(a.segment_id, b.segment_id);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.reason_values, b.reason_values);
    EXPECT_EQ(a.selected_rows, b.selected_rows);
    EXPECT_EQ(a.branch, b.branch);
    EXPECT_EQ(a.work, b.work);
  }
  EXPECT_EQ(kept.statistics.worker_ids, plain.statistics.worker_ids);
  EXPECT_EQ(kept.statistics.lexical_counters, plain.statistics.lexical_counters);
  EXPECT_EQ(kept.statistics.temporary.peak, plain.statistics.temporary.peak);
  EXPECT_EQ(kept.statistics.temporary.current, plain.statistics.temporary.current);
}

// A fresh directory; empty when none could be made.
std::string temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qe-hybrid-kept-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool create_filled_store(const std::string& path) {
  auto store = make_store(path, kUnlimitedBudget);
  return store != nullptr && fill_store(*store) && store->close_store().ok();
}

// The query `input` asks, with "zebra" as its text, on the store at `path`
// opened under a temporary budget; none when refused.
std::optional<HybridOutcome> run_under_budget(const std::string& path, uint64_t budget, HybridQueryInput input,
                                              bool keep) {
  auto store = make_store(path, budget);
  if (store == nullptr) return std::nullopt;
  std::vector<std::string> terms;
  for (const Token& t : analyze_text(active_tokenizer(&*store->tokenizer), "zebra")) terms.push_back(t.term);
  const LexicalTermQuery query_terms{terms, {{0, 1000}}};
  input.terms = &query_terms;
  input.keep_exact_scans = keep;
  auto ran = run_hybrid_query(*store, input, make_undeadlined_context(create_cancel_state()));
  (void)store->close_store();
  if (!ran.ok()) return std::nullopt;
  return std::move(ran).value();
}

// The smallest temporary budget under which the query is served without
// keeping (searched below 4 MiB); 0 when 4 MiB does not serve it.
uint64_t tightest_budget_without_keeping(const std::string& path, const HybridQueryInput& input) {
  uint64_t low = 0, high = 1 << 22;  // the query fails at low, runs at high
  if (!run_under_budget(path, high, input, false)) return 0;
  while (high - low > 1) {
    const uint64_t mid = (low + high) / 2;
    (run_under_budget(path, mid, input, false) ? high : low) = mid;
  }
  return high;
}

// Under the tightest budget that serves the query without keeping, plus
// `margin`, the query is served with keeping too and reads the same; the
// rounds it took.
uint64_t expect_served_alike_with_keeping(const std::string& path, const HybridQueryInput& input, uint64_t margin) {
  const uint64_t budget = tightest_budget_without_keeping(path, input);
  EXPECT_NE(budget, 0u);
  const auto plain = run_under_budget(path, budget + margin, input, false);
  const auto kept = run_under_budget(path, budget + margin, input, true);
  EXPECT_TRUE(plain.has_value());
  EXPECT_TRUE(kept.has_value());
  if (!plain || !kept) return 0;
  expect_same(*kept, *plain);
  return kept->context.fusion->rounds;
}

TEST(HybridKeptScans, RoundsAnsweredFromKeptScoresMatchRoundsThatScan) {
  const std::string root = temp_root();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(create_filled_store(root + "/store"));
  const FilterExpr early = FilterExpr::range(0, std::nullopt, FilterBound{int64_t{700}, false});
  const FilterExpr sparse =
      FilterExpr::any_of({FilterExpr::range(0, FilterBound{int64_t{100}, true}, FilterBound{int64_t{160}, false}),
                          FilterExpr::range(0, FilterBound{int64_t{900}, true}, std::nullopt)});
  struct Case {
    const char* name;
    const FilterExpr* filter;
    uint64_t k;
    uint64_t max_rounds;
    uint64_t query_shape;  // a stored shape: exact zero distances and ties
  };
  const Case cases[] = {
      {"no filter, ties at every cut", nullptr, 3, 8, 0},
      {"filtered", &early, 5, 8, 2},
      {"sparse filter", &sparse, 5, 8, 3},
      {"forced last round", nullptr, 4, 2, 2},
      {"forced first", &early, 1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = make_store(root + "/store", kUnlimitedBudget);
    ASSERT_NE(store, nullptr);
    std::vector<std::string> terms;
    for (const Token& t : analyze_text(active_tokenizer(&*store->tokenizer), "zebra")) terms.push_back(t.term);
    const LexicalTermQuery query_terms{terms, {{0, 1000}}};
    std::vector<float> vector = shape_of(c.query_shape);
    HybridQueryInput input;
    input.vector = vector;
    input.filter = c.filter;
    input.terms = &query_terms;
    input.fusion.k = c.k;
    input.fusion.max_rounds = c.max_rounds;
    auto kept = run_hybrid_query(*store, input, make_undeadlined_context(create_cancel_state()));
    input.keep_exact_scans = false;
    auto plain = run_hybrid_query(*store, input, make_undeadlined_context(create_cancel_state()));
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_GT(kept->context.fusion->rounds, 1u);
    expect_same(kept.value(), plain.value());
    ASSERT_TRUE(store->close_store().ok());
  }
  std::filesystem::remove_all(root);
}

// One segment whose kept scores outweigh what the query's rounds add to its
// temporary memory: under the tightest budget the query fits without
// keeping, the kept scores are refused and the query runs as it would
// without them.
TEST(HybridKeptScans, TheTightestBudgetWithoutKeepingServesTheQueryWithKeeping) {
  const std::string root = temp_root();
  ASSERT_FALSE(root.empty());
  {
    auto store = make_store(root + "/store", kUnlimitedBudget);
    ASSERT_NE(store, nullptr);
    std::vector<WriteDocument> docs;
    for (uint64_t i = 0; i < 25000; ++i) {
      WriteDocument d;
      d.record.id = doc_id_from_halves(2, i);
      d.record.revision = 1;
      d.record.vector = spread_of(i);
      const std::string text = i % 997 == 0 ? "zebra" : "grass";
      d.record.text = Bytes(text.begin(), text.end());
      docs.push_back(std::move(d));
    }
    ASSERT_TRUE(upsert_documents(*store, WriteRequest{std::nullopt, std::move(docs)}).ok());
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *shared_os_file_system()).ok());
    ASSERT_TRUE(store->close_store().ok());
  }
  const std::vector<float> vector = spread_of(100);
  HybridQueryInput input;
  input.vector = vector;
  input.fusion.k = 3;
  expect_served_alike_with_keeping(root + "/store", input, 0);
  std::filesystem::remove_all(root);
}

// Kept scores hold memory across rounds that a query without them would
// have free; a query of several rounds served within a budget without
// keeping is served within it with keeping, and reads the same. The margin
// over the tightest budget covers the text leg's charges, which run beside
// the vector leg's and so vary a little between runs.
TEST(HybridKeptScans, BudgetsThatServeTheQueryWithoutKeepingServeItWithKeeping) {
  const std::string root = temp_root();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(create_filled_store(root + "/store"));
  const FilterExpr early = FilterExpr::range(0, std::nullopt, FilterBound{int64_t{700}, false});
  struct Case {
    const FilterExpr* filter;
    uint64_t k;
    uint64_t max_rounds;
  };
  const Case cases[] = {{nullptr, 3, 8}, {&early, 5, 8}, {nullptr, 4, 2}};
  for (const Case& c : cases) {
    const std::vector<float> vector = shape_of(2);
    HybridQueryInput input;
    input.vector = vector;
    input.filter = c.filter;
    input.fusion.k = c.k;
    input.fusion.max_rounds = c.max_rounds;
    EXPECT_GT(expect_served_alike_with_keeping(root + "/store", input, 1024), 1u);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qe
