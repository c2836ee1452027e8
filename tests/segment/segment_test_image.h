// Test-side layout of segment images, written straight from the file tables
// with XXH3_64bits, independent of the library's encoders.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qe::testing {

using Buf = std::vector<uint8_t>;

// All the put and set helpers write the low byte first, whatever the host's byte order: 0x0102
// becomes 02 01.
inline void put16(Buf& b, uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); }
inline void put32(Buf& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff); }
inline void put64(Buf& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * i)) & 0xff); }
inline void putf(Buf& b, float f) { uint32_t u; std::memcpy(&u, &f, 4); put32(b, u); }
inline void putstr(Buf& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
// The set helpers overwrite bytes in place and do not grow the buffer, so the whole field must
// already lie inside it.
inline void set64(Buf& b, size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) b[at + i] = (v >> (8 * i)) & 0xff; }
inline void set32(Buf& b, size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff; }
inline void set16(Buf& b, size_t at, uint16_t v) { b[at] = v & 0xff; b[at + 1] = v >> 8; }
inline uint64_t xxh(const uint8_t* p, size_t n) { return XXH3_64bits(p, n); }

struct TestRegion {
  uint16_t kind = 0;
  uint16_t version = 1;
  Buf body;
};

// Rounds up to the next multiple of 16,384: 264 gives 16,384, and 16,384 stays as it is.
inline uint64_t align16k(uint64_t x) { return (x + 16383) / 16384 * 16384; }

// Lays out header, regions at 16 KiB boundaries in the given order, and the
// trailer. With `checksum_table` a ChecksumTable (kind 11) over every region
// is appended as the last region.
inline Buf lay_out_image(const uint8_t (&id)[16], uint32_t rows, uint16_t scheme, uint32_t dims,
                         std::vector<TestRegion> regions, bool checksum_table = true) {
  if (checksum_table) {
    Buf table;
    uint32_t n = 0;
    // Counts 64 KiB chunks, rounding up: 65,568 bytes give 2 and an empty body gives 0, which
    // matches the number of entries the loop below writes.
    for (const auto& r : regions) n += static_cast<uint32_t>((r.body.size() + 65535) / 65536);
    put32(table, n);
    put32(table, 65536);
    for (const auto& r : regions) {
      for (uint64_t j = 0; j * 65536 < r.body.size(); ++j) {
        // The last chunk ends with the body, so its hash covers no padding.
        const uint64_t end = std::min<uint64_t>((j + 1) * 65536, r.body.size());
        put16(table, r.kind);
        put16(table, 0);
        put32(table, static_cast<uint32_t>(j));
        put64(table, xxh(r.body.data() + j * 65536, end - j * 65536));
      }
    }
    // Appended after the loops, so the table has no entries for itself.
    regions.push_back({11, 1, table});
  }
  const uint64_t k = regions.size();
  // 64 fixed bytes, 32 for each region entry and 8 for the header checksum: six regions give 264.
  const uint64_t h = 72 + 32 * k;
  std::vector<uint64_t> offsets;
  uint64_t at = align16k(h);
  for (const auto& r : regions) {
    offsets.push_back(at);
    at = align16k(at + r.body.size());
  }
  // The file ends right after the last body plus the 8-byte trailer; the padding to 16 KiB goes
  // between regions, not after the last.
  const uint64_t f = regions.empty() ? h + 8 : offsets.back() + regions.back().body.size() + 8;
  Buf out;
  putstr(out, "VEZOVEZI");
  put16(out, 2);
  put16(out, 1);
  put32(out, 0);
  put64(out, h);
  put64(out, f);
  out.insert(out.end(), id, id + 16);
  put32(out, rows);
  put16(out, static_cast<uint16_t>(k));
  put16(out, 0);
  put16(out, scheme);
  put16(out, 0);
  put32(out, dims);
  for (size_t i = 0; i < regions.size(); ++i) {
    put16(out, regions[i].kind);
    put16(out, regions[i].version);
    put32(out, 0);
    put64(out, offsets[i]);
    put64(out, regions[i].body.size());
    put64(out, xxh(regions[i].body.data(), regions[i].body.size()));
  }
  // The hash is computed before put64 appends to the buffer, so it covers the h - 8 bytes written
  // so far.
  put64(out, xxh(out.data(), out.size()));
  for (size_t i = 0; i < regions.size(); ++i) {
    // Offsets ascend, so this only ever grows the buffer, filling the gap before the region with
    // zeros.
    out.resize(offsets[i], 0);
    out.insert(out.end(), regions[i].body.begin(), regions[i].body.end());
  }
  put64(out, xxh(out.data(), out.size()));
  return out;
}

// Recomputes the header checksum after a test edits header bytes.
inline void reseal_header(Buf& image) {
  uint64_t h = 0;
  // Byte 16 holds the header length H, and the checksum sits in the last 8 bytes of the header. H
  // must therefore still be correct after the edit. The trailer at the end of the file is left as
  // it was.
  std::memcpy(&h, image.data() + 16, 8);
  set64(image, h - 8, xxh(image.data(), h - 8));
}

}  // namespace qe::testing
