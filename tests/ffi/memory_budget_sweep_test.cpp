// Every operation run under a sweep of memory budgets, from the tightest
// one that serves it down: a refused call answers "store {} allocation
// needs {} bytes, budget is {} bytes" with QE_ERR_BUDGET_EXCEEDED, leaves
// the store as it was and gives back every byte it charged; a served call
// answers as it does without a limit and keeps what it does then. A graph
// build answers a refused charge inside its own failure, "tier maintenance
// graph: graph build memory accounting: {}" with QE_ERR_CORRUPT.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include "c_store_fixture.h"

namespace qe {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRowsPerBatch = 150;

std::vector<float> vector_of(uint64_t i) {
  return {static_cast<float>(i % 17) * 0.25f, static_cast<float>(i % 13) * 0.5f};
}

// One upsert call of 2-dimensional documents.
qe_status upsert_documents(uint64_t handle, std::vector<qe_upsert_document>& docs) {
  qe_upsert_request request{};
  request.abi_size = sizeof request;
  request.documents = docs.data();
  request.document_count = docs.size();
  request.dimension = 2;
  qe_write_result result{};
  result.abi_size = sizeof result;
  return qe_upsert(handle, &request, &result);
}

qe_status upsert_batch(uint64_t handle, uint64_t first, uint64_t count, uint64_t revision = 1) {
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  for (uint64_t i = first; i < first + count; ++i) {
    vectors.push_back(vector_of(i));
    texts.push_back("word" + std::to_string(i) + (i % 3 == 0 ? " zebra" : " grass"));
  }
  std::vector<qe_upsert_document> docs;
  for (uint64_t i = 0; i < count; ++i)
    docs.push_back(test::c_upsert_record(0, first + i + 1, revision, static_cast<int64_t>(first + i), vectors[i],
                                         texts[i], "m", {}));
  return upsert_documents(handle, docs);
}

// The accountant's total and its "temporary" part.
struct Charges {
  uint64_t total = 0, temporary = 0;
};

Charges accounted(uint64_t handle) {
  qe_stats_result stats{};
  stats.abi_size = sizeof stats;
  EXPECT_EQ(qe_stats(handle, &stats), QE_OK) << test::last_error(handle);
  return {stats.accounted_bytes, stats.temporary_bytes};
}

// Every stored document, in storage order, as bytes.
std::string store_contents(uint64_t handle) {
  qe_scan_request request{};
  request.abi_size = sizeof request;
  request.limit = 100000;
  request.include_vector = request.include_text = request.include_metadata = 1;
  qe_scan_result result{};
  result.abi_size = sizeof result;
  if (qe_scan(handle, &request, &result) != QE_OK) return "scan failed: " + test::last_error(handle);
  std::string out;
  for (uint64_t i = 0; i < result.row_count; ++i) {
    const qe_get_document& d = result.rows[i];
    out.append(reinterpret_cast<const char*>(d.doc_id), 16);
    out += std::to_string(d.version_field_0) + "/" + std::to_string(d.version_field_1) + ":";
    out.append(reinterpret_cast<const char*>(d.vector), d.vector_length * sizeof(float));
    out.append(d.text, d.text_length);
    out.append(d.metadata, d.metadata_length);
    out += ";";
  }
  const uint64_t rows = result.row_count;
  qe_scan_result_free(&result);
  return std::to_string(rows) + " rows, digest " + std::to_string(std::hash<std::string>{}(out));
}

std::string query_hits(uint64_t handle, qe_query_request request, qe_status& status) {
  std::vector<float> vector = vector_of(5);
  if (request.vector_len) request.vector = vector.data();
  qe_query_result result{};
  result.abi_size = sizeof result;
  status = qe_query(handle, &request, &result);
  if (status != QE_OK) return {};
  const std::string out(static_cast<const char*>(result.hits), result.hit_count * sizeof(qe_query_hit));
  const uint64_t hits = result.hit_count;
  qe_query_result_free(&result);
  return std::to_string(hits) + " hits, digest " + std::to_string(std::hash<std::string>{}(out));
}

qe_query_request query_of(bool vector, const char* text, uint32_t tier = 0) {
  qe_query_request r{};
  r.abi_size = sizeof r;
  if (vector) r.vector_len = r.dimension = 2;
  if (text) {
    r.text = text;
    r.text_len = std::strlen(text);
  }
  r.k = 20;
  r.has_tier = tier != 0;
  r.tier = tier;
  return r;
}

// "store {component} allocation needs {n} bytes, budget is {budget} bytes",
// alone, after `prefix` or as the failure of a hybrid query's leg.
bool is_refusal(std::string message, uint64_t budget, std::string_view prefix = "") {
  if (!message.starts_with(prefix)) return false;
  message.erase(0, prefix.size());
  for (const char* leg : {"Vector", "Lexical"}) {
    const std::string prefix = std::string(leg) + " leg failed (Store(BudgetExceeded)): ";
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
  }
  const std::string head = "store ", middle = " allocation needs ";
  const std::string tail = " bytes, budget is " + std::to_string(budget) + " bytes";
  const size_t needs = message.find(middle);
  if (!message.starts_with(head) || needs == std::string::npos || !message.ends_with(tail)) return false;
  const std::string component = message.substr(head.size(), needs - head.size());
  const std::string n = message.substr(needs + middle.size(), message.size() - needs - middle.size() - tail.size());
  static const char* const kComponents[] = {"snapshot", "active segment", "wal", "cache", "temporary",
                                            "query pool", "native graph registry"};
  return std::find(std::begin(kComponents), std::end(kComponents), component) != std::end(kComponents) &&
         !n.empty() && n.find_first_not_of("0123456789") == std::string::npos && std::stoull(n) > budget;
}

// The total a refused charge needed, from the refusal's message wherever it
// stands; 0 when the message names none.
uint64_t needed_bytes(const std::string& message) {
  const std::string needs = " allocation needs ";
  const size_t at = message.find(needs);
  if (at == std::string::npos) return 0;
  const size_t first = at + needs.size();
  const size_t end = message.find_first_not_of("0123456789", first);
  if (end == first || end - first > 19) return 0;
  return std::stoull(message.substr(first, end - first));
}

// An operation: its status and what it answered (empty for writes).
using Operation = std::function<std::string(uint64_t handle, qe_status& status)>;

struct Case {
  const char* name;
  Operation op;
  bool writes = false;
  // A graph build reports a refused charge inside its own failure.
  qe_status refused = QE_ERR_BUDGET_EXCEEDED;
  const char* refusal_prefix = "";
  // Off for a slow call: the total budget alone reaches every charge.
  bool temporary_budget_too = true;
};

struct Attempt {
  bool opened = false;
  qe_status status = QE_OK;
  std::string message, answer, contents;
  Charges before, after;
};

class MemoryBudgetSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qe-budget-sweep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const uint64_t handle = test::open_c_store(root_ + "/template", 0);
    ASSERT_NE(handle, 0u);
    // Two sealed segments and unsealed rows, some of each deleted.
    for (uint64_t b = 0; b < 3; ++b) {
      ASSERT_EQ(upsert_batch(handle, b * kRowsPerBatch, kRowsPerBatch), QE_OK) << test::last_error(handle);
      if (b < 2) {
        ASSERT_EQ(test::seal_c_store(handle), QE_OK) << test::last_error(handle);
      }
    }
    ASSERT_EQ(test::delete_c_documents(handle, {3, 160, 310}), QE_OK);
    qe_close(handle);
  }
  void TearDown() override { fs::remove_all(root_); }

  // qe_open, or qe_open_with_epoch for a store that persists an epoch.
  qe_status open(qe_open_request request, uint64_t& handle) const {
    return epoch_ ? qe_open_with_epoch(&request, &*epoch_, &handle) : qe_open(&request, &handle);
  }

  // `op` on a fresh copy of the template opened under `budget` (total or
  // temporary); the contents are read back after reopening without limits
  // unless the caller only looks for the budget that serves the call.
  Attempt attempt(const Operation& op, uint64_t budget, bool temporary, bool read_back = true) {
    const std::string path = root_ + "/work";
    fs::remove_all(path);
    fs::copy(root_ + "/" + template_, path, fs::copy_options::recursive);
    qe_open_request request = test::c_open_request(path, 0);
    (temporary ? request.temporary_memory_budget : request.memory_budget) = budget;
    Attempt a;
    uint64_t handle = 0;
    if (open(request, handle) != QE_OK) return a;
    a.opened = true;
    a.before = accounted(handle);
    a.answer = op(handle, a.status);
    if (a.status != QE_OK) a.message = test::last_error(handle);
    a.after = accounted(handle);
    qe_close(handle);
    uint64_t reopened = 0;
    EXPECT_EQ(open(test::c_open_request(path, 0), reopened), QE_OK) << test::last_error(0);
    if (read_back) a.contents = store_contents(reopened);
    qe_close(reopened);
    return a;
  }

  // Each case under each budget, from the tightest that serves it down.
  void sweep(std::span<const Case> cases) {
    const std::string untouched = attempt([](uint64_t, qe_status& s) { s = QE_OK; return std::string(); },
                                          UINT64_MAX, false).contents;
    for (const Case& c : cases) sweep_case(c, untouched);
  }

  // `untouched`: the contents of the template.
  void sweep_case(const Case& c, const std::string& untouched) {
    const Attempt unlimited = attempt(c.op, UINT64_MAX, false);
    ASSERT_EQ(unlimited.status, QE_OK) << c.name << ": " << unlimited.message;
    for (const bool temporary : {false, true}) {
      if (temporary && !c.temporary_budget_too) continue;
      SCOPED_TRACE(std::string(c.name) + (temporary ? ", temporary budget" : ", total budget"));
      // The tightest budget that serves the call.
      uint64_t low = 0, high = uint64_t{1} << 20;
      for (Attempt roomy = attempt(c.op, high, temporary, false); roomy.status != QE_OK;
           roomy = attempt(c.op, high, temporary, false)) {
        ASSERT_LT(high, uint64_t{1} << 32) << roomy.message;
        low = high;
        high = std::max(high * 2, needed_bytes(roomy.message));
      }
      const Attempt unbudgeted = attempt(c.op, 0, temporary);
      if (unbudgeted.opened && unbudgeted.status == QE_OK) {  // it needs none of this budget
        EXPECT_EQ(unbudgeted.answer, unlimited.answer);
        EXPECT_EQ(unbudgeted.contents, unlimited.contents);
        continue;
      }
      while (high - low > 1) {
        const uint64_t mid = (low + high) / 2;
        const Attempt a = attempt(c.op, mid, temporary, false);
        if (a.opened && a.status == QE_OK) {
          high = mid;
        } else {  // no budget below what the refused charge needed serves the call
          const uint64_t needed = needed_bytes(a.message);
          low = needed > mid ? std::min(needed - 1, high - 1) : mid;
        }
      }
      const Attempt served = attempt(c.op, high, temporary);
      EXPECT_EQ(served.answer, unlimited.answer);
      EXPECT_EQ(served.contents, unlimited.contents);
      EXPECT_EQ(served.after.total - served.before.total, unlimited.after.total - unlimited.before.total);
      EXPECT_EQ(served.after.temporary, served.before.temporary);
      // Budgets just below it, and a coarse grid down to the smallest that opens.
      std::vector<uint64_t> budgets;
      for (uint64_t d = 1; d <= 2 && d <= high; ++d) budgets.push_back(high - d);
      for (uint64_t i = 1; i < 4; ++i) budgets.push_back(high / 4 * i);
      for (const uint64_t budget : budgets) {
        const Attempt a = attempt(c.op, budget, temporary);
        if (!a.opened) continue;
        SCOPED_TRACE(budget);
        if (a.status == QE_OK) {  // a served call must read as the unlimited one
          EXPECT_EQ(a.answer, unlimited.answer);
          EXPECT_EQ(a.contents, unlimited.contents);
          continue;
        }
        EXPECT_EQ(a.status, c.refused) << a.message;
        EXPECT_TRUE(is_refusal(a.message, budget, c.refusal_prefix)) << a.message;
        // Nothing stays charged but what the call keeps when served (the
        // query pool, caches); a refused write keeps nothing.
        EXPECT_EQ(a.after.temporary, a.before.temporary) << a.message;
        // An admitted purge is acknowledged even when its rewrite is refused:
        // its rows are gone as they are after the unlimited one.
        if (a.answer.starts_with("admitted")) {
          EXPECT_EQ(a.contents, unlimited.contents) << a.message;
          continue;
        }
        EXPECT_EQ(a.contents, untouched) << a.message;
        if (c.writes) {
          EXPECT_EQ(a.after.total, a.before.total) << a.message;
        } else {
          EXPECT_LE(a.after.total, unlimited.after.total) << a.message;
        }
      }
    }
  }

  std::string root_;
  std::string template_ = "template";
  std::optional<qe_epoch_request> epoch_;
};

TEST_F(MemoryBudgetSweep, RefusalsChangeNothingAndServedCallsMatchTheUnlimitedOnes) {
  const std::vector<uint64_t> batch_ids = [] {
    std::vector<uint64_t> words;
    for (uint64_t low : {2, 150, 151, 300, 305, 999}) words.insert(words.end(), {0, low});
    return words;
  }();
  const Case cases[] = {
      {"upsert a batch",
       [](uint64_t h, qe_status& s) {
         s = upsert_batch(h, 100, 120, 2);  // replaces sealed and unsealed rows, adds new ones
         return std::string();
       }, true},
      {"delete",
       [&](uint64_t h, qe_status& s) {
         s = test::delete_c_ids(h, batch_ids);
         return std::string();
       }, true},
      {"seal",
       [](uint64_t h, qe_status& s) {
         s = test::seal_c_store(h);
         return std::string();
       }, true},
      {"maintain",
       [](uint64_t h, qe_status& s) {
         qe_maintain_request request{24, 0, 60'000'000'000, UINT64_MAX};
         qe_maintain_result result{40, 0, 0, 0, 0, 0, 0};
         s = qe_maintain(h, &request, &result);
         return std::to_string(result.graphs_built);
       }},
      {"purge",
       [&](uint64_t h, qe_status& s) {
         qe_purge_request request{24, 0, batch_ids.data(), batch_ids.size() / 2};
         qe_purge_result result{};
         result.abi_size = sizeof result;
         s = qe_purge(h, &request, &result);
         if (s != QE_OK || result.nothing_to_purge) return std::string();
         std::string answer = "admitted ";
         qe_await_physical_purge_request wait{16, 0, result.purge_token};
         qe_await_physical_purge_result done{};
         done.abi_size = sizeof done;
         s = qe_await_physical_purge(h, &wait, &done);
         return answer + std::to_string(done.purged);
       }},
      {"vector query", [](uint64_t h, qe_status& s) { return query_hits(h, query_of(true, nullptr), s); }},
      {"exact vector query", [](uint64_t h, qe_status& s) { return query_hits(h, query_of(true, nullptr, 1), s); }},
      {"text query", [](uint64_t h, qe_status& s) { return query_hits(h, query_of(false, "zebra"), s); }},
      {"hybrid query", [](uint64_t h, qe_status& s) { return query_hits(h, query_of(true, "zebra word7"), s); }},
      {"count",
       [](uint64_t h, qe_status& s) {
         qe_count_request request{};
         request.abi_size = sizeof request;
         qe_count_result result{};
         result.abi_size = sizeof result;
         s = qe_count(h, &request, &result);
         return std::to_string(result.count);
       }},
      {"get",
       [&](uint64_t h, qe_status& s) {
         qe_get_result result{};
         s = test::get_whole_documents(h, batch_ids, result);
         const std::string out = std::to_string(result.document_count) + "/" + std::to_string(result.missing_count);
         if (s == QE_OK) qe_get_result_free(&result);
         return out;
       }},
      {"scan",
       [](uint64_t h, qe_status& s) {
         std::string out = store_contents(h);
         s = out.starts_with("scan failed") ? QE_ERR_BUDGET_EXCEEDED : QE_OK;
         return out;
       }},
  };
  sweep(cases);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// At the lowest budget that admits the purge, the snapshot naming the first
// rewritten segment cannot be mapped beside the published one: the refusal
// must come before the manifest names that segment, so the store keeps
// serving writes and holds what it held before the call.
TEST_F(MemoryBudgetSweep, APurgeRefusedMappingARewrittenSegmentCommitsNothing) {
  const std::string manifest = root_ + "/work/manifest.qe";
  std::string manifest_before, manifest_after, message, later_write;
  const std::vector<uint64_t> ids = {0, 2, 0, 151, 0, 305};
  const Operation purge = [&](uint64_t h, qe_status& s) {
    qe_purge_request request{24, 0, ids.data(), ids.size() / 2};
    qe_purge_result result{};
    result.abi_size = sizeof result;
    s = qe_purge(h, &request, &result);
    if (s != QE_OK) return std::string();
    manifest_before = file_bytes(manifest);
    qe_await_physical_purge_request wait{16, 0, result.purge_token};
    qe_await_physical_purge_result done{};
    done.abi_size = sizeof done;
    s = qe_await_physical_purge(h, &wait, &done);
    message = s == QE_OK ? "" : test::last_error(h);
    manifest_after = file_bytes(manifest);
    later_write = upsert_batch(h, 1000, 1) == QE_OK ? "" : test::last_error(h);
    return std::string("admitted");
  };
  uint64_t low = 0, high = uint64_t{1} << 20;
  while (high - low > 1) {
    const uint64_t mid = (low + high) / 2;
    (attempt(purge, mid, false, false).answer.empty() ? low : high) = mid;
  }
  const Attempt a = attempt(purge, high, false);
  ASSERT_EQ(a.status, QE_ERR_BUDGET_EXCEEDED);
  ASSERT_TRUE(message.starts_with("store snapshot allocation needs ")) << message;
  EXPECT_TRUE(manifest_after == manifest_before) << "the refused purge rewrote \"manifest.qe\"";
  EXPECT_EQ(a.after.total, a.before.total);
  EXPECT_FALSE(later_write.starts_with("store must be reopened")) << later_write;
}

// One sealed segment of 30,000 rows, the fewest that get a graph. Building
// all of it takes seconds under the sanitizers, so the template keeps a
// checkpoint of most rows and each attempt builds the last 112.
constexpr uint64_t kGraphRows = 30000;

qe_status upsert_graph_rows(uint64_t handle, uint64_t first, uint64_t count) {
  std::vector<std::array<float, 2>> vectors;
  std::vector<qe_upsert_document> docs;
  for (uint64_t i = first; i < first + count; ++i)
    vectors.push_back({static_cast<float>(std::sin(0.37 * i)), static_cast<float>(std::sin(0.37 * i + 1.3))});
  for (uint64_t i = 0; i < count; ++i)
    docs.push_back(test::c_upsert_record(0, first + i + 1, 1, 0, vectors[i], {}, {}, {}));
  return upsert_documents(handle, docs);
}

qe_maintain_result maintain(uint64_t handle, uint64_t work_budget, qe_status& status) {
  const qe_maintain_request request{24, 0, 600'000'000'000, work_budget};
  qe_maintain_result result{40, 0, 0, 0, 0, 0, 0};
  status = qe_maintain(handle, &request, &result);
  return result;
}

TEST_F(MemoryBudgetSweep, GraphBuildsAndGraphQueries) {
  epoch_ = test::epoch_record("budget sweep", 2);
  template_ = "graph checkpoint";
  const std::string checkpointed = root_ + "/" + template_;
  uint64_t handle = 0;
  ASSERT_EQ(open(test::c_open_request(checkpointed, 0), handle), QE_OK) << test::last_error(0);
  for (uint64_t first = 0; first < kGraphRows; first += 5000)
    ASSERT_EQ(upsert_graph_rows(handle, first, 5000), QE_OK) << test::last_error(handle);
  ASSERT_EQ(test::seal_c_store(handle), QE_OK) << test::last_error(handle);
  // A build is paid in whole batches of 64 rows of node bytes: the first
  // budget of the doubling that buys anything buys one batch, which tells
  // what a row costs.
  qe_status status = QE_OK;
  qe_maintain_result batch{};
  for (uint64_t budget = 1024; batch.work_bytes == 0 && status == QE_OK; budget *= 2)
    batch = maintain(handle, budget, status);
  ASSERT_EQ(status, QE_OK) << test::last_error(handle);
  ASSERT_EQ(batch.outcome, 1u);
  ASSERT_EQ(batch.work_bytes % 64, 0u);
  const uint64_t row_bytes = batch.work_bytes / 64;
  const qe_maintain_result most = maintain(handle, (kGraphRows - 128) * row_bytes, status);
  qe_close(handle);
  ASSERT_EQ(status, QE_OK);
  ASSERT_EQ(most.graphs_built, 0u);
  ASSERT_EQ(most.work_bytes, (kGraphRows - 176) * row_bytes);
  // 128 rows' worth finishes the build, which then charges the whole graph
  // and leaves refinement nothing.
  const Case build = {"graph build",
                      [&](uint64_t h, qe_status& s) {
                        const qe_maintain_result r = maintain(h, 128 * row_bytes, s);
                        return std::to_string(r.graphs_built) + " built, outcome " + std::to_string(r.outcome);
                      },
                      false, QE_ERR_CORRUPT, "tier maintenance graph: graph build memory accounting: ", false};
  sweep({&build, 1});

  // The finished graph, for the queries.
  const Attempt built = attempt(build.op, UINT64_MAX, false);
  ASSERT_EQ(built.answer, "1 built, outcome 1") << built.message;
  fs::rename(root_ + "/work", root_ + "/graph");
  template_ = "graph";
  const Case queries[] = {
      {"graph query", [](uint64_t h, qe_status& s) { return query_hits(h, query_of(true, nullptr, 3), s); }},
  };
  sweep(queries);
}

}  // namespace
}  // namespace qe
