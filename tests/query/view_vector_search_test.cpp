// The vector leg over a pinned view of hand-written segments: distance
// ranking on every engine, the engine and reason of each source, graph
// passes with pruning and widening.
#include "query/view_vector_search.h"

#include <gtest/gtest.h>

#include "../segment/sealed_segment_fixture.h"
#include "query/vector_query.h"
#include "segment/query_caches.h"
#include "store/store.h"
#include "vector_search_support.h"

namespace qe {
namespace {

using namespace vector_search_testing;
using testing::flip_file_byte;
using testing::QueryChecksumModeScope;

constexpr uint32_t kDims = 16;

SearchTier tier_of(SearchTierKind kind) { return SearchTier{kind}; }

// Queries of moderate norm, so that the nearest rows are not the longest.
std::vector<std::vector<float>> queries(uint32_t count) {
  const std::vector<float> pool = spread_norm_vectors(200, kDims, 99);
  std::vector<std::vector<float>> out;
  for (uint32_t r = 0; r < 200 && out.size() < count; ++r) {
    const float* q = pool.data() + size_t{r} * kDims;
    const double norm = std::sqrt(squared_distance(q, std::vector<float>(kDims, 0.0f).data(), kDims));
    if (norm > 0.5 && norm < 5.0) out.emplace_back(q, q + kDims);
  }
  return out;
}

// Rows with norms from 0.01 to 100: ranking by inner product instead of
// distance returns the longest rows and fails every case.
TEST(ViewVectorSearch, EveryEngineRanksBySquaredDistance) {
  ScratchDirectory dir;
  const std::vector<float> rows = spread_norm_vectors(800, kDims, 5);
  struct Case {
    QuantizationScheme scheme;
    SearchTierKind tier;
    double min_recall;  // 1: the oracle's rows in its order, with its distances
    bool all_exact;
  };
  const Case cases[] = {
      {QuantizationScheme::F32, SearchTierKind::Tier2, 1.0, true},
      {QuantizationScheme::Int8, SearchTierKind::Tier2, 0.8, false},
      {QuantizationScheme::Bit4, SearchTierKind::Tier2, 0.6, false},
      {QuantizationScheme::Bit4, SearchTierKind::NoPreference, 0.6, false},
      {QuantizationScheme::Bit4, SearchTierKind::Tier1, 1.0, true},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scheme " << int(c.scheme) << " tier " << int(c.tier));
    auto segment = write_scheme_segment(dir.path(), make_segment_id(seed++), rows, kDims, c.scheme);
    ASSERT_NE(segment, nullptr);
    const StoreSnapshotRef snapshot = make_snapshot({segment});
    double found = 0;
    const auto qs = queries(8);
    for (const auto& q : qs) {
      SearchCall call;
      call.tier = tier_of(c.tier);
      auto out = search(snapshot, q, call);
      ASSERT_TRUE(out.ok()) << out.error().message();
      const std::vector<uint32_t> want = oracle(rows, kDims, q, 10);
      EXPECT_EQ(out.value().all_exact, c.all_exact);
      if (c.min_recall == 1.0) {
        ASSERT_EQ(rows_of(out.value()), want);
        for (const auto& hit : out.value().candidates)
          EXPECT_EQ(hit.score, -static_cast<float>(squared_distance(rows.data() + size_t{hit.row} * kDims, q.data(), kDims)));
      }
      found += recall(rows_of(out.value()), want);
    }
    EXPECT_GE(found / qs.size(), c.min_recall);
  }
}

// Passes of one query that keep their exact scans (the hybrid rounds ask
// for more rows each time): a pass answered from an earlier, wider scan
// finds what a scan of its own finds, rows tied at the cut included, and
// reports the same work, on the calling thread and on the pool's workers.
TEST(ViewVectorSearch, PassesAnsweredFromAKeptScanMatchTheirOwnScans) {
  ScratchDirectory dir;
  const uint32_t n = 20003;  // wide enough to be split over the pool's workers; not a multiple of four
  std::vector<float> rows = spread_norm_vectors(n, kDims, 11);
  const std::vector<float> query = queries(1).front();
  // Ninety rows at one vector near the query: a tie across the cut of
  // several passes.
  for (uint32_t r = 100; r < 190; ++r)
    for (uint32_t i = 0; i < kDims; ++i) rows[size_t{r} * kDims + i] = query[i] * 1.01f;
  auto segment = write_scheme_segment(dir.path(), make_segment_id(40), rows, kDims, QuantizationScheme::F32);
  ASSERT_NE(segment, nullptr);
  const StoreSnapshotRef snapshot = make_snapshot({segment});
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "pool" : "calling thread");
    auto kept = new_prepared_vector_context(query, std::nullopt, accountant()).value();
    for (const uint64_t k : {5u, 40u, 80u, 95u, 400u, 3000u, 4000u, 20001u, 20004u}) {
      SCOPED_TRACE(k);
      SearchCall call;
      call.k = k;
      call.tier = tier_of(SearchTierKind::Tier1);
      call.with_pool = with_pool;
      auto own = search(snapshot, query, call);
      call.context = &kept;
      call.keep_exact_scans = true;
      auto answered = search(snapshot, query, call);
      ASSERT_TRUE(own.ok()) << own.error().message();
      ASSERT_TRUE(answered.ok()) << answered.error().message();
      ASSERT_EQ(rows_of(answered.value()), rows_of(own.value()));
      for (size_t i = 0; i < own->candidates.size(); ++i)
        EXPECT_EQ(answered->candidates[i].score, own->candidates[i].score);
      EXPECT_EQ(answered->words, own->words);
      std::vector<uint64_t> own_workers = own->worker_ids, answered_workers = answered->worker_ids;
      std::sort(own_workers.begin(), own_workers.end());
      std::sort(answered_workers.begin(), answered_workers.end());
      EXPECT_EQ(answered_workers, own_workers);
      EXPECT_EQ(answered->distance_ceiling, own->distance_ceiling);
      ASSERT_EQ(answered->entries.size(), own->entries.size());
      for (size_t i = 0; i < own->entries.size(); ++i) EXPECT_EQ(answered->entries[i].work, own->entries[i].work);
    }
    // The first pass kept every row's score, which answered all the others.
    ASSERT_EQ(kept.kept_exact_scans.size(), 1u);
    EXPECT_EQ(kept.kept_exact_scans[0].scores.size(), n);
  }
}

// Over several sealed segments the k best are the first k of the view's
// whole ranking, rows tied at the cut across segments included (they are
// ordered by document, then segment and row), whether each source is
// scanned or answered from a kept scan.
TEST(ViewVectorSearch, TheKBestOfSeveralSegmentsAreTheFirstKOfTheWholeRanking) {
  ScratchDirectory dir;
  constexpr uint32_t kSegments = 3, kRows = 70;
  const std::vector<float> query = queries(1).front();
  std::vector<std::shared_ptr<SealedSegment>> segments;
  for (uint32_t s = 0; s < kSegments; ++s) {
    std::vector<float> rows = spread_norm_vectors(kRows, kDims, 30 + s);
    // Twenty rows of every segment at one vector near the query.
    for (uint32_t r = 10; r < 30; ++r)
      for (uint32_t i = 0; i < kDims; ++i) rows[size_t{r} * kDims + i] = query[i] * 1.02f;
    segments.push_back(write_scheme_segment(dir.path(), make_segment_id(static_cast<uint8_t>(50 + s)), rows, kDims,
                                            QuantizationScheme::F32));
    ASSERT_NE(segments.back(), nullptr);
  }
  const StoreSnapshotRef snapshot = make_snapshot(segments);
  const auto ranked = [](const VectorLegOutcome& outcome) {
    std::vector<std::pair<SegmentId, uint32_t>> out;
    for (const auto& c : outcome.candidates) out.emplace_back(c.source.value_or(SegmentId{}), c.row);
    return out;
  };
  SearchCall call;
  call.k = kSegments * kRows;
  call.tier = tier_of(SearchTierKind::Tier1);
  auto whole = search(snapshot, query, call);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  const auto all = ranked(whole.value());
  ASSERT_EQ(all.size(), kSegments * kRows);
  auto kept = new_prepared_vector_context(query, std::nullopt, accountant()).value();
  for (const bool keep : {false, true}) {
    for (const uint64_t k : {1u, 15u, 20u, 45u, 59u, 60u, 61u, 100u, 209u}) {
      SCOPED_TRACE(::testing::Message() << "k " << k << (keep ? ", kept scans" : ""));
      call.k = k;
      call.context = keep ? &kept : nullptr;
      call.keep_exact_scans = keep;
      auto best = search(snapshot, query, call);
      ASSERT_TRUE(best.ok()) << best.error().message();
      EXPECT_EQ(ranked(best.value()), std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)));
    }
  }
}

TEST(ViewVectorSearch, EngineAndReasonOfEachSource) {
  ScratchDirectory dir;
  const uint32_t d = 4;
  auto big = write_scheme_segment(dir.path(), make_segment_id(1), spread_norm_vectors(30000, d, 1), d,
                                  QuantizationScheme::Bit4);
  auto small = write_scheme_segment(dir.path(), make_segment_id(2), spread_norm_vectors(29999, d, 2), d,
                                    QuantizationScheme::Bit4);
  auto f32 = write_scheme_segment(dir.path(), make_segment_id(3), spread_norm_vectors(50, d, 3), d,
                                  QuantizationScheme::F32);
  const std::vector<float> q{0.5f, 0.25f, -1.0f, 0.0f};
  struct Case {
    SearchTierKind tier;
    std::vector<std::shared_ptr<SealedSegment>> segments;
    std::vector<std::tuple<ExactScanReason, uint8_t, uint64_t>> reasons;  // reason, detail, first value
    bool all_exact;
  };
  const Case cases[] = {
      // The scan tier over Bit4 codes: estimates; largest segment first.
      {SearchTierKind::NoPreference, {small, big},
       {{ExactScanReason::NoUsableGraph, 0, 0}, {ExactScanReason::BelowGraphThreshold, 0, 29999}}, false},
      // F32 rows beside Bit4 rows: every source through the exact query.
      {SearchTierKind::NoPreference, {f32, small},
       {{ExactScanReason::BelowGraphThreshold, 0, 29999}, {ExactScanReason::BelowGraphThreshold, 0, 50}}, true},
      {SearchTierKind::Tier1, {small}, {{ExactScanReason::TierForcesScan, 0, 0}}, true},
      {SearchTierKind::Tier2, {small}, {{ExactScanReason::TierForcesScan, 1, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tier " << int(c.tier) << " sources " << c.segments.size());
    SearchCall call;
    call.tier = tier_of(c.tier);
    auto out = search(make_snapshot(c.segments), q, call);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value().all_exact, c.all_exact);
    ASSERT_EQ(out.value().entries.size(), c.reasons.size());
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      const SegmentPlanEntry& e = out.value().entries[i];
      EXPECT_EQ(e.reason, std::get<0>(c.reasons[i]));
      EXPECT_EQ(e.reason_detail, std::get<1>(c.reasons[i]));
      EXPECT_EQ(e.reason_values[0], std::get<2>(c.reasons[i]));
      if (e.reason == ExactScanReason::BelowGraphThreshold) {
        EXPECT_EQ(e.reason_values[1], 30000u);
      }
      EXPECT_EQ(e.branch, VectorPlanBranch::MaskedScan);
      EXPECT_EQ(e.partial_rescore, 0);
    }
    EXPECT_EQ(out.value().candidates.size(), 10u);
  }

  // Graph tier over a segment without a graph: refused before any read.
  SearchCall graph;
  graph.tier = SearchTier{SearchTierKind::Tier3};
  auto refused = search(make_snapshot({small}), q, graph);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "sealed segment " + small->meta.id.hex() + " has no graph region");
  // The scan tier needs the query pool.
  SearchCall no_pool;
  no_pool.with_pool = false;
  auto unpooled = search(make_snapshot({small}), q, no_pool);
  ASSERT_FALSE(unpooled.ok());
  EXPECT_NE(unpooled.error().message().find("sealed scan-tier query pool"), std::string::npos);
}

TEST(ViewVectorSearch, Int8FactorsAreCheckedOnceAndKeptOnTheSegment) {
  ScratchDirectory dir;
  const uint32_t n = 300;
  auto segment = write_scheme_segment(dir.path(), make_segment_id(1), spread_norm_vectors(n, kDims, 7), kDims,
                                      QuantizationScheme::Int8);
  ASSERT_NE(segment, nullptr);
  const StoreSnapshotRef snapshot = make_snapshot({segment});
  auto own = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  segment->accountant = own;
  auto snapshot_bytes = [&] {
    return own->read_counters().value().component_bytes[static_cast<size_t>(MemoryComponent::Snapshot)];
  };
  const uint64_t before = snapshot_bytes();
  SearchCall call;
  call.tier = tier_of(SearchTierKind::Tier2);
  const auto q = queries(1).front();
  auto first = search(snapshot, q, call);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(segment->int8_factors_cache.get(), nullptr);
  const auto* kept = segment->int8_factors_cache.get()->record.get();
  EXPECT_EQ(kept->factors.size(), n);
  const uint64_t charged = snapshot_bytes() - before;
  EXPECT_GE(charged, uint64_t{n} * sizeof(Int8FactorWords));

  auto second = search(snapshot, q, call);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(rows_of(second.value()), rows_of(first.value()));
  EXPECT_EQ(segment->int8_factors_cache.get()->record.get(), kept);
  EXPECT_EQ(snapshot_bytes() - before, charged);
}

TEST(ViewVectorSearch, GraphPassesPruneAndWiden) {
  ScratchDirectory dir;
  const uint32_t n = 600;
  const std::vector<float> rows = graph_testing::clustered_vectors(n, kDims, 12, 11);
  auto near = refinement_testing::built_graph_segment(dir, 1, rows, kDims, 16, 12);
  std::vector<float> far_rows(rows.begin(), rows.begin() + 300 * kDims);
  for (float& v : far_rows) v += 1000.0f;
  auto far = refinement_testing::built_graph_segment(dir, 2, far_rows, kDims, 16, 12);
  ASSERT_NE(near, nullptr);
  ASSERT_NE(far, nullptr);
  const std::vector<float> q(rows.begin() + 7 * kDims, rows.begin() + 8 * kDims);

  SearchCall call;
  auto out = search(make_snapshot({far, near}), q, call);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out.value().entries.size(), 2u);
  const SegmentPlanEntry& searched = out.value().entries[0];
  EXPECT_EQ(searched.branch, VectorPlanBranch::Graph);
  EXPECT_EQ(searched.reason, ExactScanReason::NotScannedExactly);
  EXPECT_EQ(searched.partial_rescore, 1);  // a graph result is never an exact top-k
  EXPECT_EQ(out.value().entries[1].branch, VectorPlanBranch::Pruned);
  EXPECT_EQ(out.value().entries[1].selected_rows, 300u);
  EXPECT_TRUE(out.value().partial_rescore);
  EXPECT_EQ(out.value().words[kGraphTraversalsWord], 1u);
  EXPECT_EQ(out.value().words[kNormPrunedWord], 1u);
  EXPECT_GE(recall(rows_of(out.value()), oracle(rows, kDims, q, 10)), 0.9);

  // Half the rows filtered out: passes widen until ten selected rows remain.
  const FilterExpr upper_half = ts_at_least(1300);
  call.filter = &upper_half;
  auto widened = search(make_snapshot({near}), q, call);
  ASSERT_TRUE(widened.ok()) << widened.error().message();
  std::vector<uint32_t> allowed;
  for (uint32_t r = 300; r < n; ++r) allowed.push_back(r);
  for (uint32_t r : rows_of(widened.value())) EXPECT_GE(r, 300u);
  EXPECT_GE(recall(rows_of(widened.value()), oracle(rows, kDims, q, 10, allowed)), 0.9);

  // An explicit width below k is refused.
  SearchCall narrow;
  narrow.tier = SearchTier{SearchTierKind::Tier3, 5};
  auto refused = search(make_snapshot({near}), q, narrow);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("explicit graph ef 5 is below top-k 10"), std::string::npos);
}

// Rows 100..199 are unreachable from the entry seeds: selecting only them
// widens the passes until one asks for more rows (110) than the traversal
// reaches (100), which exact rescoring refuses.
TEST(ViewVectorSearch, WideningBeyondTheReachableRowsIsRefused) {
  ScratchDirectory dir;
  const uint32_t n = 200;
  const std::vector<float> rows = graph_testing::clustered_vectors(n, kDims, 4, 3);
  std::vector<std::vector<uint32_t>> lists(n);
  std::vector<uint8_t> flags(n, 0);
  for (uint32_t r = 0; r < 100; ++r) lists[r] = {(r + 1) % 100, (r + 99) % 100, (r + 10) % 100, (r + 90) % 100};
  for (uint32_t r = 0; r < 4; ++r) flags[r] = 1;
  auto segment = refinement_testing::segment_with_graph(dir, 3, rows, kDims, lists, flags, 4);
  ASSERT_NE(segment, nullptr);
  const FilterExpr isolated = ts_at_least(1100);
  SearchCall call;
  call.filter = &isolated;
  auto out = search(make_snapshot({segment}), std::span<const float>(rows.data(), kDims), call);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "rescore pool has 100 candidates, fewer than requested top-k 110");
}

// When queries verify checksums, a scan-tier hit is rescored only once the
// chunks its f32 row lies in are verified; other chunks are not read.
TEST(ViewVectorSearch, VerifyingQueriesRescoreNoHitFromADamagedChunk) {
  ScratchDirectory dir;
  constexpr uint32_t kWide = 1024;  // rows of 4 KiB: rows 16 to 31 lie in the second chunk
  const std::vector<float> rows = spread_norm_vectors(40, kWide, 13);
  const SegmentId id = make_segment_id(9);
  std::string path;
  uint64_t rescore = 0;
  {
    auto written = write_scheme_segment(dir.path(), id, rows, kWide, QuantizationScheme::Bit4);
    ASSERT_NE(written, nullptr);
    rescore = find_region_entry(written->header(), RegionKind::VectorRescore)->offset;
    path = dir.path() + "/" + format_segment_file_name(id);
  }
  flip_file_byte(path, rescore + 65536 + 100);  // in row 16
  for (const bool verifying : {false, true}) {
    const QueryChecksumModeScope mode(verifying);
    auto segment = open_segment_file(os_file_system(), path, id).value();
    const StoreSnapshotRef snapshot = make_snapshot({segment});
    for (const uint32_t row : {1u, 20u}) {
      SCOPED_TRACE(::testing::Message() << "verifying " << verifying << ", row " << row);
      const std::vector<float> q(rows.begin() + size_t{row} * kWide, rows.begin() + size_t{row + 1} * kWide);
      SearchCall call;
      call.k = 1;
      call.tier = tier_of(SearchTierKind::Tier2);
      call.rescore = RescoreOptions{1, UINT64_MAX};
      auto out = search(snapshot, q, call);
      const bool damaged = verifying && row == 20;
      ASSERT_EQ(out.ok(), !damaged);
      if (damaged) {
        EXPECT_NE(out.error().message().find("VectorRescore:chunk-1 failed BlockChecksum"), std::string::npos)
            << out.error().message();
      } else {
        EXPECT_EQ(rows_of(out.value()), std::vector<uint32_t>{row});
        EXPECT_TRUE(out.value().all_exact);
      }
    }
  }
}

// Which pins take the store's query pool, over an empty store and over one
// whose only sealed segment has a graph: tier 2 always scans, tier 3 never,
// and a hybrid leg without a tier takes the pool for any sealed segment
// while keeping its automatic tier when a graph exists.
TEST(ViewVectorSearch, QueryPinsTakeThePoolWhenAScanIsPossible) {
  ScratchDirectory dir;
  const std::vector<float> rows = graph_testing::clustered_vectors(300, kDims, 6, 3);
  auto graph = refinement_testing::built_graph_segment(dir, 1, rows, kDims, 16, 12);
  ASSERT_NE(graph, nullptr);
  const std::string store_dir = dir.file("store");
  auto opened = open_store(store_dir, OpenOptions{}, shared_os_file_system(), create_system_clock());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Store& store = *opened.value();
  StoreSnapshotRef empty = store.published;
  StoreSnapshotRef with_graph = make_snapshot({graph});

  struct Case {
    bool graph_segment;
    SearchTierKind tier;
    bool hybrid_without_tier;
    bool pool;
  };
  const Case cases[] = {
      {false, SearchTierKind::Tier2, false, true},          {false, SearchTierKind::Tier3, false, false},
      {false, SearchTierKind::Tier1, false, false},         {false, SearchTierKind::NoPreference, false, false},
      {false, SearchTierKind::NoPreference, true, false},   {true, SearchTierKind::NoPreference, true, true},
      {true, SearchTierKind::NoPreference, false, false},   {true, SearchTierKind::Tier0, false, false},
      {true, SearchTierKind::Tier1, false, true},           {true, SearchTierKind::Tier3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "graph " << c.graph_segment << " tier kind " << int(c.tier) << " hybrid "
                                      << c.hybrid_without_tier);
    store.published = c.graph_segment ? with_graph : empty;
    VectorSearchOptions options;
    options.tier = tier_of(c.tier);
    auto view = pin_query_view_with_pool(store, options, c.hybrid_without_tier);
    ASSERT_TRUE(view.ok()) << view.error().message();
    EXPECT_EQ(view.value().query_pool != nullptr, c.pool);
    // Without any sealed graph the hybrid leg scans at tier 1.
    const bool rewritten = c.hybrid_without_tier && !c.graph_segment;
    EXPECT_EQ(options.tier.kind, rewritten ? SearchTierKind::Tier1 : c.tier);
  }
  // Close waits for every other holder of the published snapshot.
  store.published = std::move(empty);
  with_graph.reset();
  ASSERT_TRUE(store.close_store().ok());
}

}  // namespace
}  // namespace qe
