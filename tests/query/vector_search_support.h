// Snapshots of hand-written sealed segments (any scheme, with or without a
// graph), vectors whose norms spread over four orders of magnitude, and a
// brute-force double-precision oracle, for the vector search tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "graph/refinement_support.h"
#include "query/query_pool.h"
#include "query/view_vector_search.h"
#include "store/snapshot_mapping.h"

namespace qe::vector_search_testing {

using graph_testing::make_segment_id;
using graph_testing::ScratchDirectory;

// Builds sealed segments from float rows, runs the vector search over them and supplies the exact
// answer to compare with. Rows from spread_norm_vectors go through write_scheme_segment to disk
// and back, make_snapshot wraps the opened segments, and search fills in a request and runs it.
// rows_of then reduces the outcome to row numbers, which recall or a direct comparison sets
// against oracle. One accountant, created on first use, is shared by the snapshots, the pool and
// the query contexts.
inline std::shared_ptr<MemoryAccountant> accountant() {
  static auto shared = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  return shared;
}

// Random directions with norms log-uniform in [0.01, 100].
inline std::vector<float> spread_norm_vectors(uint32_t n, uint32_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_real_distribution<double> exponent(-2.0, 2.0);
  std::vector<float> out(size_t{n} * d);
  for (uint32_t r = 0; r < n; ++r) {
    double norm = 0;
    for (uint32_t i = 0; i < d; ++i) {
      out[size_t{r} * d + i] = gauss(rng);
      norm += double{out[size_t{r} * d + i]} * out[size_t{r} * d + i];
    }
    // norm still holds the squared length here, so dividing by its root gives unit length before
    // the power of ten sets the new one. With a squared length of 4 and an exponent of 1 the scale
    // is 10 / 2 = 5, and the length goes from 2 to 10.
    const double scale = std::pow(10.0, exponent(rng)) / std::sqrt(norm);
    for (uint32_t i = 0; i < d; ++i) out[size_t{r} * d + i] = static_cast<float>(out[size_t{r} * d + i] * scale);
  }
  return out;
}

// Widens each component to double before subtracting, so the difference is not rounded to float
// first. Passing a zero vector as b gives the squared norm of a.
inline double squared_distance(const float* a, const float* b, uint32_t d) {
  double s = 0;
  for (uint32_t i = 0; i < d; ++i) s += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  return s;
}

// The rows in `allowed` (all when empty) nearest the query, best first.
inline std::vector<uint32_t> oracle(const std::vector<float>& rows, uint32_t d, std::span<const float> query,
                                    size_t k, const std::vector<uint32_t>& allowed = {}) {
  std::vector<std::pair<double, uint32_t>> scored;
  const uint32_t n = static_cast<uint32_t>(rows.size() / d);
  // allowed must be sorted ascending for the binary search. Since an empty list admits every row,
  // it cannot express a filter that selects nothing.
  for (uint32_t r = 0; r < n; ++r)
    if (allowed.empty() || std::binary_search(allowed.begin(), allowed.end(), r))
      scored.emplace_back(squared_distance(rows.data() + size_t{r} * d, query.data(), d), r);
  // Pairs compare by distance and then by row, so tied rows come out lowest row number first.
  std::sort(scored.begin(), scored.end());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(scored[i].second);
  return out;
}

// A sealed segment of `vectors` in F32, Int8 or Bit4 codes (f32 rescore rows
// always); row r has ts 1000 + r and a document id numbered from r.
inline std::shared_ptr<SealedSegment> write_scheme_segment(const std::string& directory, const SegmentId& id,
                                                           const std::vector<float>& vectors, uint32_t d,
                                                           QuantizationScheme scheme) {
  if (scheme == QuantizationScheme::Bit4) return graph_testing::write_bit4_segment(directory, id, vectors, d);
  const uint32_t n = static_cast<uint32_t>(vectors.size() / d);
  ColumnBuilders builders = new_column_builders(validate_column_definitions({}).value());
  // The timestamp follows the row number, so a ts filter selects a row range: ts_at_least(1300)
  // keeps rows 300 and up.
  for (uint32_t r = 0; r < n; ++r) (void)append_document_attributes(builders, 1000 + r, {});
  auto columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = n;
  for (uint32_t r = 0; r < n; ++r) alive->alive.add(r);
  Bytes codes;
  std::vector<Int8FactorWords> int8_factors;
  SegmentParts parts;
  if (scheme == QuantizationScheme::F32) {
    codes.resize(vectors.size() * 4);
    std::memcpy(codes.data(), vectors.data(), codes.size());
    parts.factors = F32NoFactors{};
  } else {
    codes.resize(vectors.size());
    // Each row gets its own scale, which maps its largest magnitude to 127. A row whose largest
    // magnitude is 63.5 has scale 0.5, so -10 becomes -20 and is stored as byte 236. An all-zero
    // row has scale 0 and takes code 0 directly, avoiding a division by zero.
    for (uint32_t r = 0; r < n; ++r) {
      float high = 0;
      for (uint32_t i = 0; i < d; ++i) high = std::max(high, std::fabs(vectors[size_t{r} * d + i]));
      const float scale = high / 127.0f;
      for (uint32_t i = 0; i < d; ++i)
        codes[size_t{r} * d + i] = static_cast<uint8_t>(
            static_cast<int8_t>(scale == 0 ? 0 : std::lround(vectors[size_t{r} * d + i] / scale)));
      int8_factors.push_back({scale, 0.0f});
    }
    // The span points into int8_factors, so it is taken only after the last push_back, which could
    // move the storage. The vector is declared outside the branch to stay alive until the file is
    // written.
    parts.factors = std::span<const Int8FactorWords>(int8_factors);
  }
  std::vector<DocId> doc_ids(n);
  std::vector<uint64_t> revisions(n, 1);
  for (uint32_t r = 0; r < n; ++r) {
    // The low 24 bits of the row fill the last three bytes, most significant first: row 300 gives
    // byte 14 = 1 and byte 15 = 44. Ids are therefore distinct up to 2^24 rows and sort bytewise
    // in row order.
    doc_ids[r][15] = static_cast<uint8_t>(r);
    doc_ids[r][14] = static_cast<uint8_t>(r >> 8);
    doc_ids[r][13] = static_cast<uint8_t>(r >> 16);
  }
  parts.id = id;
  parts.columns = columns;
  parts.alive = alive;
  parts.codes = ByteView(codes);
  parts.rescore = vectors;
  parts.dims = d;
  parts.scheme = scheme_number(scheme);
  SegmentTextParts text;
  text.document_versions = SegmentTextParts::Versions{doc_ids, revisions};
  // A failed write or open yields a null pointer rather than an error, so callers check the result
  // before using it.
  if (!write_segment_file(os_file_system(), directory, parts, text, SyncMode::None, SyncMode::None).ok()) return nullptr;
  auto segment = open_segment_file(os_file_system(), directory + "/" + format_segment_file_name(id), id);
  if (!segment.ok()) return nullptr;
  return std::move(segment).value();
}

// A snapshot of the segments; `usable_profile` gives it an agreeing epoch
// (the graph profile resolves, not angular).
inline StoreSnapshotRef make_snapshot(const std::vector<std::shared_ptr<SealedSegment>>& segments,
                                      bool usable_profile = true) {
  auto snapshot = std::make_shared<StoreSnapshot>();
  snapshot->vector_space.kind = usable_profile ? 3 : 0;
  auto list = std::make_shared<SnapshotSegmentList>();
  for (const auto& s : segments) {
    // This changes the shared segment itself, so a test that wants its own accountant must assign
    // it after this call.
    s->accountant = accountant();
    if (!s->schema) s->schema = std::make_shared<const Schema>();
    list->segments.push_back(s);
  }
  snapshot->segments = list;
  snapshot->segment_count = segments.size();
  return snapshot;
}

inline FilterExpr ts_below(int64_t end) {
  return FilterExpr::range(0, std::nullopt, FilterBound{FilterValue(end), false});
}
inline FilterExpr ts_at_least(int64_t start) {
  return FilterExpr::range(0, FilterBound{FilterValue(start), true}, std::nullopt);
}

// The static reference keeps the pool alive, which lets search hand out a raw pointer to it.
inline std::shared_ptr<QueryPool> test_pool() {
  static auto pool = start_query_pool(2, accountant()).value();
  return pool;
}

// filter and context are borrowed and must outlive the call. Reusing one context with
// keep_exact_scans set lets later passes be answered from an earlier scan.
struct SearchCall {
  uint64_t k = 10;
  SearchTier tier;
  const FilterExpr* filter = nullptr;
  ActiveSegmentRef active = new_empty_active_segment();
  bool with_pool = true;
  PreparedVectorContext* context = nullptr;  // a fresh one when none
  bool keep_exact_scans = false;
  std::optional<RescoreOptions> rescore;
};

inline Result<VectorLegOutcome, QueryError> search(const StoreSnapshotRef& snapshot, std::span<const float> query,
                                                   const SearchCall& call) {
  static const Schema schema;
  // Built on every call, even when the caller brings a context. Like the deadline, it is passed by
  // address and lives until the search returns.
  auto fresh = new_prepared_vector_context(query, std::nullopt, accountant()).value();
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  ViewVectorSearch s;
  s.pool = call.with_pool ? test_pool().get() : nullptr;
  s.snapshot = snapshot;
  s.active = call.active;
  s.accountant = accountant();
  s.query = query;
  s.filter = call.filter;
  s.schema = &schema;
  s.k = call.k;
  s.options.tier = call.tier;
  s.options.rescore = call.rescore;
  s.deadline = &deadline;
  s.requested_tier = call.tier;
  s.clock = create_system_clock();
  s.start = s.clock->now();
  s.context = call.context ? call.context : &fresh;
  s.keep_exact_scans = call.keep_exact_scans;
  return search_view_vectors(s);
}

// The rows of the candidates (all from one segment in these tests).
inline std::vector<uint32_t> rows_of(const VectorLegOutcome& outcome) {
  // Keeps the ranking order, so the result can be compared with oracle element by element.
  std::vector<uint32_t> out;
  for (const auto& c : outcome.candidates) out.push_back(c.row);
  return out;
}

// Order is ignored, and rows missing from a short result count against it: eight of ten wanted
// rows give 0.8. An empty want counts as full recall, avoiding 0 / 0.
inline double recall(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
  size_t hit = 0;
  for (uint32_t r : got) hit += std::count(want.begin(), want.end(), r);
  return want.empty() ? 1.0 : double(hit) / want.size();
}

}  // namespace qe::vector_search_testing
