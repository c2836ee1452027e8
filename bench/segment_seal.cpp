// Sealing and first reads of segments.
//
// Seal: 100,000 rows of 768 dimensions (Int8 codes and factors, F32 rescore
// values) with a document id and revision, stored text of ~200 bytes, a
// dictionary and a U64 column per row, written through the segment writer
// (no syncs, so the figure is encoding, writing and the read-back check).
// Reported: MB/s of image and the process's peak resident size.
//
// Cache reads: a 1,000,000-row segment; "cold" is the first read of the
// columns cache and of the document-version index on a freshly opened
// segment (decode, hash and build), "warm" a later read of the built cache.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "segment/column_codecs.h"
#include "segment/file_system.h"
#include "segment/query_caches.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"

namespace {

using namespace qe;

std::string scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qe-bench-seal-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern holds the real path once the directory
  // exists.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The figure is a high-water mark for the whole process and never falls. It therefore includes the
// source arrays as well as the writer: 100,000 rows of 768 dimensions are 76.8 MB of codes and
// 307.2 MB of floats.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Owns the column data that parts() and text_parts() hand to the writer. The factors go out as a
// span, so a Source must outlive the write that uses it.
struct Source {
  uint32_t rows = 0;
  uint32_t dims = 0;
  std::shared_ptr<EncodedColumns> columns;
  std::shared_ptr<AliveSet> alive;
  std::vector<uint8_t> codes;
  std::vector<Int8FactorWords> factors;
  std::vector<float> rescore;
  std::vector<DocId> doc_ids;
  std::vector<uint64_t> revisions;
  std::vector<uint8_t> text_presence;
  std::vector<uint64_t> text_ends;
  Bytes text;

  Source(uint32_t rows_in, uint32_t dims_in, bool with_text) : rows(rows_in), dims(dims_in) {
    // The fixed seed repeats the same data on each run. Attributes, codes, rescore values and ids
    // draw from this one generator in turn, so an added draw changes everything after it.
    std::mt19937_64 rng(42);
    auto schema = validate_column_definitions({ColumnDefinition{"tag", 1, ColumnType::DictionaryString, true},
                                               ColumnDefinition{"n", 2, ColumnType::U64, true}})
                      .value();
    ColumnBuilders builders = new_column_builders(schema);
    for (uint32_t r = 0; r < rows; ++r) {
      // The numbers 1 and 2 tie each value to the column defined with that number above. At most
      // 1,000 distinct tags occur, however many rows there are.
      const AttributeValue values[] = {{1, "tag-" + std::to_string(rng() % 1000)}, {2, uint64_t{rng()}}};
      if (!append_document_attributes(builders, r, values).ok()) std::abort();
    }
    columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
    alive = std::make_shared<AliveSet>();
    alive->row_count = rows;
    alive->alive.addRange(0, rows);
    codes.resize(size_t{rows} * dims);
    for (auto& c : codes) c = static_cast<uint8_t>(rng());
    factors.assign(rows, Int8FactorWords{0.01f, 0.5f});
    rescore.resize(size_t{rows} * dims);
    for (auto& v : rescore) v = static_cast<float>(rng() % 1000) / 1000.0f;
    for (uint32_t r = 0; r < rows; ++r) {
      DocId id{};
      const uint64_t x = rng();
      // Only the first 8 bytes of an id are random; the rest stay zero. Duplicates are not checked
      // for, being very unlikely among 64-bit draws.
      std::memcpy(id.data(), &x, 8);
      doc_ids.push_back(id);
      revisions.push_back(1);
    }
    if (with_text) {
      const std::string words = "the quick brown fox jumps over the lazy dog ";
      for (uint32_t r = 0; r < rows; ++r) {
        // The sentence is 44 bytes with its trailing space, so each row stores 176 bytes.
        for (int i = 0; i < 4; ++i) text.insert(text.end(), words.begin(), words.end());
        text_presence.push_back(1);
        // Ends are cumulative offsets into text: 176, 352, 528 and so on. A row starts where the
        // previous one ended.
        text_ends.push_back(text.size());
      }
    }
  }

  // Columns and the alive set are shared by pointer, so sealing again under another id does not
  // encode the attributes again.
  SegmentParts parts(const SegmentId& id) const {
    SegmentParts p;
    p.id = id;
    p.columns = columns;
    p.alive = alive;
    p.factors = std::span<const Int8FactorWords>(factors);
    p.codes = codes;
    p.rescore = rescore;
    p.dims = dims;
    p.scheme = 2;
    return p;
  }

  SegmentTextParts text_parts() const {
    SegmentTextParts t;
    t.document_versions = SegmentTextParts::Versions{doc_ids, revisions};
    // Without text the arrays are empty and stored_text keeps its default.
    if (!text_ends.empty()) t.stored_text = SegmentTextParts::Text{text_presence, text_ends, text};
    return t;
  }
};

SegmentId id_for(uint64_t n) {
  SegmentId id;
  std::memcpy(id.bytes.data(), &n, 8);
  return id;
}

void BM_SealSegment(benchmark::State& state) {
  // Built before the loop, so generating the rows is not timed.
  const Source source(static_cast<uint32_t>(state.range(0)), 768, true);
  const std::string dir = scratch_dir();
  uint64_t n = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Incrementing n first gives each iteration its own segment id, starting at 1.
    auto meta = write_segment_file(os_file_system(), dir, source.parts(id_for(++n)), source.text_parts(),
                                   SyncMode::None, SyncMode::None);
    if (!meta.ok()) {
      state.SkipWithError(meta.error().message().c_str());
      break;
    }
    bytes += meta->file_size;
    // Deleting the image is kept off the clock, and doing it each time leaves at most one image on
    // disk.
    state.PauseTiming();
    std::filesystem::remove(dir + "/" + format_segment_file_name(meta->id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Mean image size per iteration, in units of 10^6 bytes, whereas peak_rss_MB counts units of
  // 2^20.
  state.counters["image_MB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  std::filesystem::remove_all(dir);
}
// With real time the byte rate is taken over wall time, so waiting for file I/O counts too.
BENCHMARK(BM_SealSegment)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct CacheFixture {
  std::string dir;
  std::string path;
  SegmentId id = id_for(7);
  CacheFixture() : dir(scratch_dir()) {
    // The source lives only inside the constructor; afterwards the benchmarks have just the file
    // on disk.
    const Source source(1000000, 8, false);
    auto meta = write_segment_file(os_file_system(), dir, source.parts(id), source.text_parts(), SyncMode::None,
                                   SyncMode::None);
    if (!meta.ok()) std::abort();
    path = dir + "/" + format_segment_file_name(id);
  }
  ~CacheFixture() { std::filesystem::remove_all(dir); }
};

CacheFixture& cache_fixture() {
  // Built on the first call and shared by both cache benchmarks; its destructor removes the
  // directory at program exit.
  static CacheFixture fixture;
  return fixture;
}

void BM_ColumnsCache(benchmark::State& state) {
  CacheFixture& f = cache_fixture();
  const bool cold = state.range(0) == 0;
  auto warm = open_segment_file(os_file_system(), f.path, f.id).value();
  // This read builds the cache ahead of the loop, so the warm branch measures only later reads.
  if (!load_columns_query_cache(*warm).ok()) std::abort();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      // A new segment for each iteration starts with no built cache. Opening it is untimed, but it
      // is released at the end of this branch with the clock running.
      auto segment = open_segment_file(os_file_system(), f.path, f.id).value();
      state.ResumeTiming();
      benchmark::DoNotOptimize(load_columns_query_cache(*segment).value());
    } else {
      benchmark::DoNotOptimize(load_columns_query_cache(*warm).value());
    }
  }
  state.SetLabel(cold ? "cold, 1M rows" : "warm, 1M rows");
}
BENCHMARK(BM_ColumnsCache)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DocumentVersionCache(benchmark::State& state) {
  CacheFixture& f = cache_fixture();
  const bool cold = state.range(0) == 0;
  DocId probe{};
  auto warm = open_segment_file(os_file_system(), f.path, f.id).value();
  // The first lookup builds the index on this segment, so the warm loop repeats the same probe
  // against a finished one.
  if (!lookup_rows_by_document_ids(*warm, probe).ok()) std::abort();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      auto segment = open_segment_file(os_file_system(), f.path, f.id).value();
      state.ResumeTiming();
      benchmark::DoNotOptimize(lookup_rows_by_document_ids(*segment, probe).value());
    } else {
      benchmark::DoNotOptimize(lookup_rows_by_document_ids(*warm, probe).value());
    }
  }
  state.SetLabel(cold ? "cold (verdict + sort), 1M rows" : "warm (two binary searches), 1M rows");
}
BENCHMARK(BM_DocumentVersionCache)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
