// Sorting and copying that stay interruptible: an in-place heapsort paced by
// the caller's StopCountdown, the element orders its users sort by, and the
// counted copy of a field-weight list.
//
// The heapsort allocates nothing and does not recurse, so sorting a large
// vocabulary or candidate list adds nothing to an operation's memory. It is
// not stable; a stopped sort leaves the same elements in an unspecified
// order, which every caller discards.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fts/control.h"

namespace qe {

namespace controlled_sort_detail {

// Max-heap sift-down of node i within [0, len): two counted steps per level.
template <class T, class Less>
std::optional<InterruptReason> sift_down(std::span<T> e, size_t i, size_t len, const Less& less,
                                         StopCountdown& countdown) {
  if (2 * i + 1 >= len) return std::nullopt;
  while (true) {
    if (auto stop = tick_stop_countdown(countdown)) return stop;
    size_t c = 2 * i + 1;
    if (c + 1 < len && less(e[c], e[c + 1])) c = c + 1;
    if (auto stop = tick_stop_countdown(countdown)) return stop;
    if (!less(e[i], e[c])) return std::nullopt;
    std::swap(e[i], e[c]);
    i = c;
    if (2 * i + 1 >= len) return std::nullopt;
  }
}

}  // namespace controlled_sort_detail

// Sorts ascending by `less` (a strict order). Runs the full check on entry
// and on completion and one counted step per heapify node, per pop and per
// half sift level. Returns the stop when one came.
template <class T, class Less>
[[nodiscard]] std::optional<InterruptReason> heapsort_controlled(std::span<T> e, const Less& less,
                                                                 StopCountdown& countdown) {
  if (auto stop = poll_query_interruption(countdown.control)) return stop;
  const size_t n = e.size();
  if (n > 1) {
    for (size_t i = n / 2; i-- > 0;) {
      if (auto stop = tick_stop_countdown(countdown)) return stop;
      if (auto stop = controlled_sort_detail::sift_down(e, i, n, less, countdown)) return stop;
    }
    for (size_t end = n - 1; end >= 1; --end) {
      if (auto stop = tick_stop_countdown(countdown)) return stop;
      std::swap(e[0], e[end]);
      if (auto stop = controlled_sort_detail::sift_down(e, 0, end, less, countdown)) return stop;
    }
  }
  return poll_query_interruption(countdown.control);
}

// Byte-wise comparison, a proper prefix first.
[[nodiscard]] inline bool term_bytes_less(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::char_traits<char>::compare(a.data(), b.data(), common);
  // char_traits<char>::compare compares as unsigned char.
  return c < 0 || (c == 0 && a.size() < b.size());
}

// A vocabulary record: term bytes, then field id.
struct TermFieldRecord {
  std::string term;
  uint16_t field = 0;
};
struct TermFieldRecordLess {
  bool operator()(const TermFieldRecord& a, const TermFieldRecord& b) const {
    if (term_bytes_less(a.term, b.term)) return true;
    if (term_bytes_less(b.term, a.term)) return false;
    return a.field < b.field;
  }
};

// A range of a vocabulary's term bytes: by length, then start.
struct TermRange {
  uint64_t term_start = 0;
  uint64_t term_end = 0;
};
struct TermRangeLengthLess {
  static uint64_t length(const TermRange& r) { return r.term_end < r.term_start ? 0 : r.term_end - r.term_start; }
  bool operator()(const TermRange& a, const TermRange& b) const {
    const uint64_t la = length(a), lb = length(b);
    return la != lb ? la < lb : a.term_start < b.term_start;
  }
};

// A phonetic vocabulary entry: the code bytes in order (big-endian), then the
// term index.
struct PhoneticEntry {
  uint64_t term_index = 0;
  std::array<uint8_t, 4> code{};
};
struct PhoneticEntryLess {
  bool operator()(const PhoneticEntry& a, const PhoneticEntry& b) const {
    if (a.code != b.code) return a.code < b.code;
    return a.term_index < b.term_index;
  }
};

// A candidate row of an accumulating executor: ordered by row only.
struct CandidateRow {
  uint32_t row = 0;
  uint64_t position = 0;
};
struct CandidateRowLess {
  bool operator()(const CandidateRow& a, const CandidateRow& b) const { return a.row < b.row; }
};

// A field id with its weight in thousandths.
struct FieldWeight {
  uint16_t field = 0;
  uint32_t weight = 0;
  bool operator==(const FieldWeight&) const = default;
};

struct FieldWeightCopy {
  std::vector<FieldWeight> weights;          // set when the copy finished
  std::optional<InterruptReason> interrupt;  // set when it stopped
};

// Copies the list unchanged (order and repeats kept), one counted step per
// entry, with a full check before and after.
[[nodiscard]] FieldWeightCopy copy_field_weights_controlled(std::span<const FieldWeight> weights,
                                                            StopCountdown& countdown);

}  // namespace qe
