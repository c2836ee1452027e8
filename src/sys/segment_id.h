// The identity of a sealed segment and the name of its file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qe {

inline constexpr size_t kSegmentIdSize = 16;

struct SegmentId {
  std::array<uint8_t, kSegmentIdSize> bytes{};

  // 32 lower-case hex digits, one pair per byte in stored order.
  std::string hex() const;
  bool operator==(const SegmentId&) const = default;
};

// "segment-" + 32 hex digits + ".qseg" (45 characters).
std::string format_segment_file_name(const SegmentId& id);

}  // namespace qe
