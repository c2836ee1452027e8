// FlatPostingList: a posting list laid out in four flat arrays (rows, tfs,
// where each posting's positions end, and every position), so that a list
// kept in another form can be read out for encoding without one allocation
// per posting. Indexing gives a view with the fields of a LexicalPosting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qe {

struct FlatPostingView {
  uint32_t row = 0;
  uint32_t tf = 0;
  std::span<const uint32_t> positions;
};

class FlatPostingList {
 public:
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  FlatPostingView operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : position_ends_[i - 1];
    return {rows_[i], tfs_[i], std::span<const uint32_t>(positions_).subspan(from, position_ends_[i] - from)};
  }
  void clear() {
    rows_.clear();
    tfs_.clear();
    position_ends_.clear();
    positions_.clear();
  }
  void push_back(uint32_t row, uint32_t tf, std::span<const uint32_t> positions) {
    rows_.push_back(row);
    tfs_.push_back(tf);
    positions_.insert(positions_.end(), positions.begin(), positions.end());
    position_ends_.push_back(positions_.size());
  }

 private:
  std::vector<uint32_t> rows_;
  std::vector<uint32_t> tfs_;
  std::vector<size_t> position_ends_;
  std::vector<uint32_t> positions_;
};

}  // namespace qe
