/*
 * Reads fields one after another from a byte region. Every read goes through one bounds check that
 * moves the position only on success, so a failed read leaves the reader where it was.
 */
#include "segment/bounded_region_reader.h"

namespace qe {

Result<const uint8_t*, SegmentError> BoundedRegionReader::take(uint64_t width) {
  uint64_t end = 0;
  // Without this check a huge width could wrap the sum to a small end and pass the size test.
  if (__builtin_add_overflow(position_, width, &end)) {
    return Err(SegmentError::columns(std::string(name_) + " offset overflow"));
  }
  // At position 6 of 8 bytes, a 4-byte read would end at 10 and fails.
  if (end > bytes_.size()) {
    return Err(SegmentError::columns(std::string(name_) + " truncated at " + std::to_string(position_) +
                                     ", need " + std::to_string(width) + ", total " +
                                     std::to_string(bytes_.size())));
  }
  const uint8_t* p = bytes_.data() + position_;
  position_ = end;
  return p;
}

Result<uint16_t, SegmentError> BoundedRegionReader::read_u16() {
  QE_TRY(const uint8_t* p, take(2));
  return load_u16(p);
}

Result<uint32_t, SegmentError> BoundedRegionReader::read_u32() {
  QE_TRY(const uint8_t* p, take(4));
  return load_u32(p);
}

Result<uint64_t, SegmentError> BoundedRegionReader::read_u64() {
  QE_TRY(const uint8_t* p, take(8));
  return load_u64(p);
}

Result<ByteView, SegmentError> BoundedRegionReader::read_bytes(uint64_t count) {
  QE_TRY(const uint8_t* p, take(count));
  // The view points into the region's bytes without copying them.
  return ByteView(p, static_cast<size_t>(count));
}

std::string BoundedRegionReader::trailing_bytes_text() const {
  return std::string(name_) + " has " + std::to_string(remaining()) + " trailing bytes";
}

}  // namespace qe
