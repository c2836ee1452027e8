/*
 * Turns a segment's identity bytes into hex text and builds its file name from that.
 */
#include "sys/segment_id.h"

namespace qe {

std::string SegmentId::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSegmentIdSize);
  for (uint8_t b : bytes) {
    // High half first, so byte 0x3a gives "3a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string format_segment_file_name(const SegmentId& id) { return "segment-" + id.hex() + ".qseg"; }

}  // namespace qe
