// Small Bit4 segments written through the segment writer, and a scratch
// store directory, for the graph tests and benchmark.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph/flat_vamana_build.h"
#include "graph/graph_node_region.h"
#include "quant/bits4/controlled.h"
#include "segment/column_codecs.h"
#include "segment/schema.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"
#include "support/stepping_clock.h"

namespace qe::graph_testing {

// Bytes count up from seed * 17, wrapping at 256: seed 1 gives 17, 18, 19 and so on. As 17 is odd,
// two different seeds never share a first byte.
inline SegmentId make_segment_id(uint8_t seed) {
  SegmentId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(seed * 17 + i);
  return id;
}

// Creates a uniquely named directory and removes it with its contents at the end of the scope, so
// objects using its files should be declared after it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-graph-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern, so the name is taken after the call. On
    // failure path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    // The error_code overload reports failures without throwing, as a throw from a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Gaussian clusters: `clusters` centres in [-1, 1]^d, points at spread 0.15.
inline std::vector<float> clustered_vectors(uint32_t n, uint32_t d, uint32_t clusters, uint64_t seed) {
  // One generator feeds the centres, the cluster choices and the noise in turn, so adding or
  // reordering a draw changes the data that follows. The same seed repeats the rows with the same
  // standard library.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 0.15f);
  std::vector<float> centres(size_t{clusters} * d);
  for (float& c : centres) c = uniform(rng);
  std::vector<float> out(size_t{n} * d);
  for (uint32_t r = 0; r < n; ++r) {
    // clusters must be at least 1, or this divides by zero.
    const uint32_t c = static_cast<uint32_t>(rng() % clusters);
    for (uint32_t i = 0; i < d; ++i) out[size_t{r} * d + i] = centres[size_t{c} * d + i] + normal(rng);
  }
  return out;
}

// Writes a sealed Bit4 segment of the given rows (no text parts; document
// versions when asked) and opens it.
inline std::shared_ptr<SealedSegment> write_bit4_segment(const std::string& directory, const SegmentId& id,
                                                        const std::vector<float>& vectors, uint32_t d,
                                                        bool with_versions = true) {
  const uint32_t n = static_cast<uint32_t>(vectors.size() / d);
  auto schema = validate_column_definitions({});
  ColumnBuilders builders = new_column_builders(std::move(schema).value());
  // The schema has no columns, but each vector still appends one document to the builders.
  for (uint32_t r = 0; r < n; ++r) (void)append_document_attributes(builders, 1000 + r, {});
  auto columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = n;
  for (uint32_t r = 0; r < n; ++r) alive->alive.add(r);
  // Codes lie back to back: row r starts at byte r * stride.
  const uint64_t stride = bit4_code_bytes(d);
  Bytes codes(n * stride);
  std::vector<Bit4FactorWords> factors(n);
  for (uint32_t r = 0; r < n; ++r) {
    auto f = encode_bit4_controlled(std::span<const float>(vectors.data() + size_t{r} * d, d),
                                    std::span<uint8_t>(codes.data() + r * stride, stride));
    factors[r] = {f->f0, f->f1, f->f2};
  }
  std::vector<DocId> doc_ids(n);
  std::vector<uint64_t> revisions(n);
  for (uint32_t r = 0; r < n; ++r) {
    // The row number goes into the last three bytes, highest first: row 258 ends in 0, 1, 2. Ids
    // are distinct below 2^24 rows.
    doc_ids[r][15] = static_cast<uint8_t>(r);
    doc_ids[r][14] = static_cast<uint8_t>(r >> 8);
    doc_ids[r][13] = static_cast<uint8_t>(r >> 16);
    revisions[r] = 1;
  }
  SegmentParts parts;
  parts.id = id;
  parts.columns = columns;
  parts.alive = alive;
  // Factors and codes are views of the local vectors above, which must stay alive and unresized
  // until the file is written.
  parts.factors = std::span<const Bit4FactorWords>(factors);
  parts.codes = ByteView(codes);
  parts.rescore = vectors;
  parts.dims = d;
  parts.scheme = scheme_number(QuantizationScheme::Bit4);
  SegmentTextParts text;
  if (with_versions) text.document_versions = SegmentTextParts::Versions{doc_ids, revisions};
  auto meta = write_segment_file(os_file_system(), directory, parts, text, SyncMode::None, SyncMode::None);
  // A failed write or open gives nullptr without the reason, so callers have to check the pointer
  // before using it.
  if (!meta.ok()) return nullptr;
  auto segment = open_segment_file(os_file_system(), directory + "/" + format_segment_file_name(id), id);
  if (!segment.ok()) return nullptr;
  return std::move(segment).value();
}

using ::qe::SteppingClock;

// statistics and kernels are stored as plain pointers, so what they point to must outlive the
// environment. Each call gets its own unlimited accountant.
inline GraphBuildEnvironment test_environment(GraphBuildStatistics* statistics = nullptr,
                                              const KernelTable* kernels = nullptr) {
  GraphBuildEnvironment env;
  env.fs = &os_file_system();
  env.file_sync = SyncMode::None;
  env.directory_sync = SyncMode::None;
  env.accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  env.kernels = kernels;
  env.statistics = statistics;
  return env;
}

// The checkpoint name is derived from the segment id, so requests for different segments can share
// a directory. Each request gets a new cancel state and no deadline.
inline GraphBuildRequest test_request(const std::string& directory, const SegmentId& id) {
  GraphBuildRequest request;
  request.checkpoint_path = directory + "/" + graph_checkpoint_file_name(id.hex());
  request.deadline = make_undeadlined_context(create_cancel_state());
  return request;
}

}  // namespace qe::graph_testing
