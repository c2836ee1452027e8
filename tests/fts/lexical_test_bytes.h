// Little-endian byte builders for hand-written golden images of the lexical
// formats.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "sys/bytes.h"

namespace qe::test {

// Appends fields to one growing buffer, so a test can write out an encoded image by hand in stored
// order. Each append returns the builder so that calls chain, and the block-entry and
// stream-header helpers are themselves such chains. Nothing is padded or checked, so the order of
// calls alone decides the layout.
class GoldenBytes {
 public:
  GoldenBytes& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  GoldenBytes& u8(std::initializer_list<uint8_t> v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
  }
  GoldenBytes& u16(uint16_t v) {
    append_u16(bytes_, v);
    return *this;
  }
  GoldenBytes& u32(uint32_t v) {
    append_u32(bytes_, v);
    return *this;
  }
  GoldenBytes& u64(uint64_t v) {
    append_u64(bytes_, v);
    return *this;
  }
  GoldenBytes& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // One 32-byte block-table entry.
  GoldenBytes& block(uint32_t last_row, uint32_t doc_offset, uint32_t tf_offset, uint32_t position_offset,
                     uint32_t position_count, uint16_t postings, uint8_t doc_width, uint8_t tf_width,
                     uint8_t position_width, uint32_t max_tf, uint16_t min_length, uint8_t reserved = 0) {
    // Five u32 fields take 20 bytes and postings 2, so doc_width lands at offset 22; the four
    // single bytes, max_tf and min_length fill the rest.
    return u32(last_row).u32(doc_offset).u32(tf_offset).u32(position_offset).u32(position_count).u16(postings)
        .u8({doc_width, tf_width, position_width, reserved}).u32(max_tf).u16(min_length);
  }
  // A stream header.
  GoldenBytes& qpst(uint16_t version, uint16_t block_size, uint32_t postings, uint32_t blocks) {
    // The header is 16 bytes: 4 of magic, 2 + 2, then 4 + 4.
    return text("QPST").u16(version).u16(block_size).u32(postings).u32(blocks);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace qe::test
