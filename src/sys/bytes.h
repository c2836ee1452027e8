// Little-endian fixed-width encoding helpers shared by every file format.
// All store formats are little-endian regardless of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace qe {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline uint16_t load_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86_64 and arm64 are little-endian
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline void append_u8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void append_u16(Bytes& out, uint16_t v) {
  uint8_t b[2];
  store_u16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void append_u32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void append_u64(Bytes& out, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  out.insert(out.end(), b, b + 8);
}
inline void append_bytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// "0x" and 16 lower-case hex digits, zero-padded: how checksums print.
std::string format_checksum(uint64_t v);
// 16 lower-case hex digits, zero-padded, no prefix: how fingerprints print.
std::string format_hex64(uint64_t v);

}  // namespace qe
