// Builds small segments through the writer for the reader and cache tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "segment/column_codecs.h"
#include "segment/query_checksums.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"

namespace qe::testing {

inline SegmentId test_segment_id(uint8_t seed) {
  SegmentId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// Flips the bits of `mask` (the low bit by default) in the file's byte at
// `offset`, in place.
inline void flip_file_byte(const std::string& path, uint64_t offset, uint8_t mask = 0x01) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ mask);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

// Query checksum verification on or off until the scope ends, then as the
// environment decides.
class QueryChecksumModeScope {
 public:
  explicit QueryChecksumModeScope(bool enabled) { override_query_checksum_mode_for_tests(enabled); }
  ~QueryChecksumModeScope() {
    override_query_checksum_mode_for_tests(query_checksum_mode_from_value(std::getenv("QE_VERIFY_QUERY_CHECKSUMS")));
  }
  QueryChecksumModeScope(const QueryChecksumModeScope&) = delete;
  QueryChecksumModeScope& operator=(const QueryChecksumModeScope&) = delete;
};

// A fresh directory under the temporary directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-segio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An F32 segment of `rows` x `dims` whose vector values are row * 1000 + d;
// ts = 100 + row and one nullable U64 column (id 1) set on even rows. Rows
// divisible by 3 are deleted.
struct F32SegmentSource {
  SegmentId id;
  uint32_t rows = 0;
  uint32_t dims = 0;
  std::vector<float> vectors;
  std::shared_ptr<EncodedColumns> columns;
  std::shared_ptr<AliveSet> alive;
  std::vector<DocId> doc_ids;
  std::vector<uint64_t> revisions;

  F32SegmentSource(uint8_t seed, uint32_t rows_in, uint32_t dims_in) : id(test_segment_id(seed)), rows(rows_in), dims(dims_in) {
    auto schema = validate_column_definitions({ColumnDefinition{"n", 1, ColumnType::U64, true}});
    ColumnBuilders builders = new_column_builders(std::move(schema).value());
    for (uint32_t r = 0; r < rows; ++r) {
      std::vector<AttributeValue> attributes;
      if (r % 2 == 0) attributes.push_back({1, uint64_t{r} * 7});
      EXPECT_TRUE(append_document_attributes(builders, 100 + r, attributes).ok());
    }
    columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
    alive = std::make_shared<AliveSet>();
    alive->row_count = rows;
    for (uint32_t r = 0; r < rows; ++r) {
      if (r % 3 != 0) alive->alive.add(r);
    }
    vectors.resize(size_t{rows} * dims);
    for (size_t i = 0; i < vectors.size(); ++i) vectors[i] = static_cast<float>((i / dims) * 1000 + i % dims);
    for (uint32_t r = 0; r < rows; ++r) {
      DocId d{};
      d[0] = static_cast<uint8_t>(r % 5);  // ids repeat every 5 rows
      doc_ids.push_back(d);
      revisions.push_back(r + 1);
    }
  }

  SegmentParts parts() const {
    SegmentParts p;
    p.id = id;
    p.columns = columns;
    p.alive = alive;
    p.factors = F32NoFactors{};
    p.codes = ByteView(reinterpret_cast<const uint8_t*>(vectors.data()), vectors.size() * 4);
    p.rescore = vectors;
    p.dims = dims;
    p.scheme = 0;
    return p;
  }

  SegmentTextParts versions() const {
    SegmentTextParts t;
    t.document_versions = SegmentTextParts::Versions{doc_ids, revisions};
    return t;
  }
};

}  // namespace qe::testing
