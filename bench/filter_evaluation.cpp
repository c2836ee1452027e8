// Filter evaluation over the encoded columns of one segment of 1M rows:
// rows/s of an equality, a range, and an And / an Or of three leaves.
#include <benchmark/benchmark.h>

#include <random>

#include "query/filter_evaluation.h"
#include "segment/schema.h"

namespace {

using namespace qe;

// Times evaluate_filter_rows on filters of different shapes over one shared in-memory segment.
// segment() builds the columns and the bitmap of live rows on first use, and run() fetches it
// before its timed loop, so the build is never part of a measurement. Each benchmark only
// assembles its filter and hands it to run().
constexpr uint32_t kRows = 1'000'000;
constexpr uint32_t kCategory = 1, kPrice = 2, kLabel = 3, kFlag = 4;

struct Segment {
  EncodedColumns columns;
  ::Roaring alive;
};

const Segment& segment() {
  static const Segment s = [] {
    auto schema = validate_column_definitions({{"category", kCategory, ColumnType::U64, true},
                                               {"price", kPrice, ColumnType::F64, true},
                                               {"label", kLabel, ColumnType::DictionaryString, true},
                                               {"flag", kFlag, ColumnType::Bool, true}})
                      .value();
    ColumnBuilders builders = new_column_builders(schema);
    // The fixed seed makes the data the same on each run. Every value comes from this one
    // generator, so adding, dropping or reordering a draw changes all later values and the
    // "matched" counters.
    std::mt19937_64 rng(42);
    std::vector<AttributeValue> attrs;
    for (uint32_t r = 0; r < kRows; ++r) {
      attrs.clear();
      attrs.push_back({kCategory, uint64_t{rng() % 100}});
      // Prices run from 0.00 to 999.99 in steps of 0.01; a draw of 12345 becomes 123.45.
      attrs.push_back({kPrice, static_cast<double>(rng() % 100000) / 100.0});
      // About one row in ten gets no label, which leaves roughly 18,000 rows for each of the 50
      // labels.
      if (rng() % 10 != 0) attrs.push_back({kLabel, std::string("label-") + std::to_string(rng() % 50)});
      attrs.push_back({kFlag, rng() % 2 == 0});
      (void)append_document_attributes(builders, static_cast<int64_t>(r), attrs);
    }
    Segment out{finish_column_builders(std::move(builders)).value(), {}};
    out.alive.addRange(0, kRows);
    // Removes rows 0, 97, 194 and so on, 10,310 in all, leaving 989,690 alive.
    for (uint32_t r = 0; r < kRows; r += 97) out.alive.remove(r);  // a few deleted rows
    return out;
  }();
  return s;
}

void run(benchmark::State& state, const FilterExpr& filter) {
  const Segment& s = segment();
  uint64_t matched = 0;
  for (auto _ : state) {
    auto rows = evaluate_filter_rows(filter, s.columns, s.alive);
    matched = rows.value().cardinality();
    benchmark::DoNotOptimize(matched);
  }
  // The rate counts all rows of the segment, deleted ones included, and not the matches.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["matched"] = static_cast<double>(matched);
}

FilterBound inc(FilterValue v) { return FilterBound{std::move(v), true}; }
FilterBound exc(FilterValue v) { return FilterBound{std::move(v), false}; }

void BM_Equality(benchmark::State& state) { run(state, FilterExpr::eq(kCategory, uint64_t{7})); }
// Matches prices 100.00 to 399.99, about 30% of the rows.
void BM_Range(benchmark::State& state) {
  run(state, FilterExpr::range(kPrice, inc(100.0), exc(400.0)));
}
void BM_DictionaryEquality(benchmark::State& state) {
  run(state, FilterExpr::eq(kLabel, std::string("label-7")));
}
// The leaves pass about 50%, 50% and 3% of the rows, so together they leave about 0.75%.
void BM_AndOfThree(benchmark::State& state) {
  run(state, FilterExpr::all_of({FilterExpr::range(kPrice, inc(100.0), exc(600.0)),
                                 FilterExpr::eq(kFlag, true), FilterExpr::in(kCategory, {uint64_t{1}, uint64_t{2},
                                                                                          uint64_t{3}})}));
}
// The range has no upper bound and passes about 10%; with 1% for the category and 1.8% for the
// label, the union is about 12.5% of the rows.
void BM_OrOfThree(benchmark::State& state) {
  run(state, FilterExpr::any_of({FilterExpr::eq(kCategory, uint64_t{7}), FilterExpr::range(kPrice, inc(900.0), std::nullopt),
                                 FilterExpr::eq(kLabel, std::string("label-3"))}));
}

BENCHMARK(BM_Equality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Range)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEquality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AndOfThree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrOfThree)->Unit(benchmark::kMillisecond);

}  // namespace
