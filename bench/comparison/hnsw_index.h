// A thin wrapper over hnswlib for the graph-search benchmark's comparison
// (benchmark-only; nothing of it reaches the library). Its own translation
// unit is built with AVX2 so that hnswlib uses its vector distance code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qe_bench {

class HnswIndex {
 public:
  // Loads `path` when it holds an index of `rows`, else builds one (single
  // thread) from `vectors` (rows x d, row-major) and saves it there.
  static std::unique_ptr<HnswIndex> load_or_build(const std::string& path, const float* vectors, uint32_t rows,
                                                  uint32_t d, uint32_t m, uint32_t ef_construction);
  virtual ~HnswIndex() = default;
  virtual void set_ef(uint32_t ef) = 0;
  // The k nearest labels (row numbers), nearest first.
  virtual void search(const float* query, uint32_t k, std::vector<uint32_t>& out) = 0;
  virtual double build_seconds() const = 0;  // 0 when loaded
};

}  // namespace qe_bench
