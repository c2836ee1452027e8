/*
 * Adapts hnswlib's graph index under L2 distance to the HnswIndex interface. load_or_build sets
 * index_ from a saved file or by adding the rows, before handing the object out, so set_ef and
 * search can use it unchecked. Labels are row numbers.
 */
#include "hnsw_index.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <hnswlib/hnswlib.h>

namespace qe_bench {
namespace {

class Impl final : public HnswIndex {
 public:
  Impl(uint32_t d) : space_(d) {}
  void set_ef(uint32_t ef) override { index_->setEf(ef); }
  void search(const float* query, uint32_t k, std::vector<uint32_t>& out) override {
    auto found = index_->searchKnn(query, k);
    out.resize(found.size());
    // The queue yields the farthest hit first, so filling from the back leaves the nearest at
    // out[0].
    for (size_t i = found.size(); i-- > 0;) {
      out[i] = static_cast<uint32_t>(found.top().second);
      found.pop();
    }
  }
  double build_seconds() const override { return build_seconds_; }

  // Declared before index_, which keeps pointers into it, so it is destroyed after the index.
  hnswlib::L2Space space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  double build_seconds_ = 0;
};

}  // namespace

std::unique_ptr<HnswIndex> HnswIndex::load_or_build(const std::string& path, const float* vectors, uint32_t rows,
                                                    uint32_t d, uint32_t m, uint32_t ef_construction) {
  auto impl = std::make_unique<Impl>(d);
  if (std::filesystem::exists(path)) {
    impl->index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl->space_, path, false, rows);
    if (impl->index_->cur_element_count == rows) return impl;
  }
  const auto start = std::chrono::steady_clock::now();
  impl->index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl->space_, rows, m, ef_construction, 100);
  // Widening r first keeps the offset from overflowing 32 bits.
  for (uint32_t r = 0; r < rows; ++r) impl->index_->addPoint(vectors + size_t{r} * d, r);
  impl->build_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  impl->index_->saveIndex(path);
  return impl;
}

}  // namespace qe_bench
