/*
 * Checks the on-disk graph node region: fixed-stride node blocks followed by a 128-byte trailer
 * that describes them and carries a checksum. A two-node region is written byte by byte, and the
 * encoder must reproduce it and the validator accept it. The validator is then run on copies with
 * one thing damaged each, to check which rule it reports. Edits that must get past the checksum
 * are followed by rehash. The last tests cover region length, records the encoder refuses, and the
 * same validation reached through the segment seam.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graph/graph_node_region.h"
#include "segment/region_seams.h"

namespace qe {
namespace {

// These helpers copy the value in the host's byte order and work at any alignment. They do not
// grow the buffer, so it must already reach past the written bytes.
void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void put_f32(std::vector<uint8_t>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// `at` is the trailer's offset. The hash covers the blocks and the first 32 trailer bytes, and is
// stored right after them: with the trailer at 256 it covers bytes 0 to 287 and lands at 288. It
// must therefore be the last write.
void rehash(std::vector<uint8_t>& b, size_t at) { put_u64(b, at + 32, XXH3_64bits(b.data(), at + 32)); }

// The trailer written by hand at `at`, its checksum over [0, at + 32).
void write_trailer(std::vector<uint8_t>& b, size_t at, uint16_t bits, uint32_t d, uint32_t p, uint8_t r, uint32_t s,
                   uint32_t n) {
  // Bytes 21 to 23 and those from 40 on are not written here. They are reserved and must be zero,
  // so the caller has to pass a buffer that is zeroed there.
  std::memcpy(b.data() + at, "QEGRNB01", 8);
  put_u16(b, at + 8, 1);
  put_u16(b, at + 10, bits);
  put_u32(b, at + 12, d);
  put_u32(b, at + 16, p);
  b[at + 20] = r;
  put_u32(b, at + 24, s);
  put_u32(b, at + 28, n);
  rehash(b, at);
}

// n = 2, d = 3, P = 128, R = 2: stride (64 + 8 + 143) & ~127 = 128.
std::vector<uint8_t> golden_two_nodes() {
  // Two blocks of 128 bytes and the trailer, zeroed first so that code padding, reserved bytes and
  // cache-line padding are already valid.
  std::vector<uint8_t> b(2 * 128 + 128, 0);
  // node 0: code 0xAB 0xC0, factors 1.5 2 0.25, degree 1, entry seed, slots [1, MAX]
  b[0] = 0xAB;
  b[1] = 0xC0;
  put_f32(b, 64, 1.5f);
  put_f32(b, 68, 2.0f);
  put_f32(b, 72, 0.25f);
  // After 64 code bytes and three 4-byte factors come the degree at 76, the flags at 77, two
  // reserved bytes, and the neighbour slots from 80.
  b[76] = 1;
  b[77] = 1;
  put_u32(b, 80, 1);
  put_u32(b, 84, 0xFFFFFFFFu);
  // node 1: code 0x12 0x30, factors 3 1 0.5, degree 0, stitch hub, slots [MAX, MAX]
  b[128] = 0x12;
  b[129] = 0x30;
  put_f32(b, 128 + 64, 3.0f);
  put_f32(b, 128 + 68, 1.0f);
  put_f32(b, 128 + 72, 0.5f);
  b[128 + 76] = 0;
  b[128 + 77] = 2;
  put_u32(b, 128 + 80, 0xFFFFFFFFu);
  put_u32(b, 128 + 84, 0xFFFFFFFFu);
  write_trailer(b, 256, 0, 3, 128, 2, 128, 2);
  return b;
}

TEST(GraphNodeGeometry, StrideAndRules) {
  // The stride is P/2 code bytes, 16 bytes of factors, degree, flags and reserve, and 4 bytes per
  // neighbour slot, rounded up to a multiple of 128. Here that is 384 + 16 + 256 = 656, giving
  // 768; with 44 slots it is 576, giving 640.
  EXPECT_EQ(compute_graph_node_geometry(768, 768, 64)->stride, 768u);
  EXPECT_EQ(compute_graph_node_geometry(768, 768, 44)->stride, 640u);
  EXPECT_EQ(compute_graph_node_geometry(128, 128, 32)->stride, 256u);
  EXPECT_EQ(compute_graph_node_geometry(3, 128, 2)->stride, 128u);
  EXPECT_EQ(compute_graph_node_geometry(0, 128, 2).error().message(),
            "graph node layout is invalid: logical dimensions must not be zero");
  EXPECT_EQ(compute_graph_node_geometry(200, 128, 2).error().message(),
            "graph node layout is invalid: padded dimensions 128 are below logical dimensions 200");
  // 96 is not below 64, so the earlier size rule passes and the multiple-of-128 rule is the one
  // reported.
  EXPECT_EQ(compute_graph_node_geometry(64, 96, 2).error().message(),
            "graph node layout is invalid: padded dimensions 96 are not a multiple of 128");
}

TEST(GraphNodeRegion, EncoderReproducesHandBuiltBytes) {
  const GraphNodeGeometry g = *compute_graph_node_geometry(3, 128, 2);
  // n = 0: the trailer alone.
  std::vector<uint8_t> empty(128, 0);
  // With no blocks the trailer starts at offset 0, and the checksum covers only its own first 32
  // bytes.
  write_trailer(empty, 0, 0, 3, 128, 2, 128, 0);
  auto encoded_empty = encode_graph_node_region({}, g);
  ASSERT_TRUE(encoded_empty.ok());
  EXPECT_EQ(encoded_empty->bytes, empty);
  auto v0 = validate_graph_node_blocks(empty);
  ASSERT_TRUE(v0.ok()) << v0.error().message();
  EXPECT_EQ(v0->node_count, 0u);

  const std::vector<uint8_t> golden = golden_two_nodes();
  // Codes are passed at the full padded width, 128 / 2 = 64 bytes, although three dimensions fill
  // only a byte and a half.
  std::vector<uint8_t> code0(64, 0), code1(64, 0);
  code0[0] = 0xAB;
  code0[1] = 0xC0;
  code1[0] = 0x12;
  code1[1] = 0x30;
  const uint32_t n0[] = {1};
  GraphNodeRecord records[2];
  records[0].code = code0;
  records[0].factors[0] = 1.5f;
  records[0].factors[1] = 2.0f;
  records[0].factors[2] = 0.25f;
  records[0].neighbours = n0;
  records[0].flags = 1;
  records[1].code = code1;
  records[1].factors[0] = 3.0f;
  records[1].factors[1] = 1.0f;
  records[1].factors[2] = 0.5f;
  // No neighbours are set for this record, so the encoder must write degree 0 and fill both slots
  // with the sentinel.
  records[1].flags = 2;
  auto encoded = encode_graph_node_region(records, g);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  // Compares whole regions, so padding, unused slots and the checksum must match as well as the
  // data.
  EXPECT_EQ(encoded->bytes, golden);

  auto region = validate_graph_node_blocks(golden);
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(region->node_count, 2u);
  auto block = view_node_block(*region, 0);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->degree, 1);
  EXPECT_EQ(block->slot(0), 1u);
  EXPECT_EQ(block->factors[2], 0.25f);
  auto adjacency = view_node_adjacency(*region, 128, 1);
  ASSERT_TRUE(adjacency.ok());
  EXPECT_EQ(adjacency->degree, 0);
  EXPECT_EQ(view_node_block(*region, 2).error().message(), "graph node id 2 is outside dense row count 2");

  auto renumbered = encode_renumbered_graph_region(records, g, 0x11);
  ASSERT_TRUE(renumbered.ok());
  EXPECT_EQ(validate_graph_node_blocks(renumbered->bytes)->refinement_bits, 0x11);
}

// One edit to the two-node region and the error it must cause. rehash is set when the edit lies
// under the checksum and a later rule is expected. A null message means the checksum error itself,
// matched by prefix because its text contains hash values.
struct Corruption {
  const char* name;
  void (*apply)(std::vector<uint8_t>&);
  bool rehash;
  const char* message;
};

TEST(GraphNodeRegion, ValidatorReportsTheFirstFailingRule) {
  // Magic, version, refinement bits and degree padding are reported without a rehash, so they are
  // checked before the checksum. Reserved byte 100 of the trailer lies beyond the hashed range and
  // needs none either. Geometry, stride and node rules follow a rehash. Node 0 has degree 1, so
  // slot 1 at offset 84 is unused until the repeat case raises the degree to 2.
  const Corruption cases[] = {
      {"magic", [](std::vector<uint8_t>& b) { b[256] = 'X'; }, false,
       "graph node region header is invalid: magic does not match QEGRNB01"},
      {"version", [](std::vector<uint8_t>& b) { put_u16(b, 264, 2); }, false,
       "graph node region header is invalid: version 2, expected 1"},
      {"bits", [](std::vector<uint8_t>& b) { put_u16(b, 266, 0x20); }, false,
       "graph node region header is invalid: unknown refinement-pass bits 0x0020"},
      {"degree padding", [](std::vector<uint8_t>& b) { b[256 + 22] = 1; }, false,
       "graph node region header is invalid: degree padding is non-zero"},
      {"bits without rehash", [](std::vector<uint8_t>& b) { put_u16(b, 266, 1); }, false, nullptr},
      {"block byte", [](std::vector<uint8_t>& b) { b[5] = 1; }, false, nullptr},
      {"reserved trailer", [](std::vector<uint8_t>& b) { b[256 + 100] = 1; }, false,
       "graph node region header is invalid: reserved trailer bytes are non-zero"},
      {"geometry", [](std::vector<uint8_t>& b) { put_u32(b, 256 + 16, 96); }, true,
       "graph node layout is invalid: padded dimensions 96 are not a multiple of 128"},
      {"stride", [](std::vector<uint8_t>& b) { put_u32(b, 256 + 24, 256); }, true,
       "graph node region header is invalid: stored stride 256, formula yields 128"},
      {"odd nibble", [](std::vector<uint8_t>& b) { b[1] = 0xC1; }, true,
       "graph node 0 is invalid: unused low nibble is non-zero"},
      {"padded dims", [](std::vector<uint8_t>& b) { b[128 + 63] = 1; }, true,
       "graph node 1 is invalid: padded Bit4 dimensions are non-zero"},
      {"factor", [](std::vector<uint8_t>& b) { put_f32(b, 64, NAN); }, true,
       "graph node 0 is invalid: factor record contains a non-finite value"},
      {"flags", [](std::vector<uint8_t>& b) { b[77] = 4; }, true,
       "graph node 0 is invalid: reserved flag bits are non-zero: 0x04"},
      {"reserved", [](std::vector<uint8_t>& b) { b[79] = 1; }, true, "graph node 0 is invalid: reserved bytes are non-zero"},
      {"padding", [](std::vector<uint8_t>& b) { b[127] = 1; }, true,
       "graph node 0 is invalid: cache-line padding is non-zero"},
      {"degree", [](std::vector<uint8_t>& b) { b[76] = 3; }, true, "graph node 0 is invalid: degree 3, maximum 2"},
      {"outside", [](std::vector<uint8_t>& b) { put_u32(b, 80, 2); }, true,
       "graph node 0 is invalid: active neighbour slot 0 id 2 is outside row count 2"},
      {"owner", [](std::vector<uint8_t>& b) { put_u32(b, 80, 0); }, true,
       "graph node 0 is invalid: active neighbour slot 0 refers to its owner"},
      {"repeat", [](std::vector<uint8_t>& b) { b[76] = 2; put_u32(b, 84, 1); }, true,
       "graph node 0 is invalid: active neighbour slot 1 repeats id 1"},
      {"unused slot", [](std::vector<uint8_t>& b) { put_u32(b, 84, 7); }, true,
       "graph node 0 is invalid: unused neighbour slot 1 holds 7, expected u32::MAX"},
  };
  for (const Corruption& c : cases) {
    std::vector<uint8_t> b = golden_two_nodes();
    c.apply(b);
    // Must follow the edit, since it hashes the damaged bytes; the trailer of this region is at
    // 256.
    if (c.rehash) rehash(b, 256);
    auto result = validate_graph_node_blocks(b);
    ASSERT_FALSE(result.ok()) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    } else {
      // The checksum covers the blocks and trailer bytes 0..31.
      EXPECT_EQ(result.error().message().rfind("graph node region header is invalid: xxh3-64 expected 0x", 0), 0u)
          << c.name << ": " << result.error().message();
    }
  }
}

TEST(GraphNodeRegion, LengthMustMatchTheNodeCount) {
  std::vector<uint8_t> b = golden_two_nodes();
  // 127 bytes is one short of a trailer, so the size is refused before any field can be read.
  EXPECT_EQ(validate_graph_node_blocks(ByteView(b.data(), 127)).error().message(),
            "graph node region is truncated: need 128 bytes, got 127");
  // One byte longer / shorter: the trailer moves, so build both by hand.
  std::vector<uint8_t> longer(b.begin(), b.begin() + 256);
  longer.push_back(0);
  longer.resize(longer.size() + 128, 0);
  // The trailer is found from the end of the region, so the extra byte moves it to 257. It is
  // written there with a matching checksum, which leaves the length as the only fault: 385 bytes
  // against 2 * 128 + 128 = 384.
  write_trailer(longer, 257, 0, 3, 128, 2, 128, 2);
  EXPECT_EQ(validate_graph_node_blocks(longer).error().message(),
            "graph node region header is invalid: region length 385, expected 384");
  std::vector<uint8_t> shorter(b.begin(), b.begin() + 255);
  shorter.resize(shorter.size() + 128, 0);
  // One block byte is missing, so the trailer sits at 255 and the region has 383 bytes. Too short
  // is reported as truncation, while too long was reported as an invalid header.
  write_trailer(shorter, 255, 0, 3, 128, 2, 128, 2);
  EXPECT_EQ(validate_graph_node_blocks(shorter).error().message(),
            "graph node region is truncated: need 384 bytes, got 383");
}

TEST(GraphNodeRegion, EncoderRefusesWhatTheValidatorWould) {
  const GraphNodeGeometry g = *compute_graph_node_geometry(3, 128, 2);
  std::vector<uint8_t> code(64, 0);
  const uint32_t self[] = {0};
  // Two entries fit the maximum degree of 2 and id 1 exists, so the repetition is the only rule
  // broken.
  const uint32_t twice[] = {1, 1};
  GraphNodeRecord records[2];
  records[0].code = code;
  records[1].code = code;
  records[0].neighbours = self;
  EXPECT_EQ(encode_graph_node_region(records, g).error().message(),
            "graph node 0 is invalid: active neighbour slot 0 refers to its owner");
  records[0].neighbours = twice;
  EXPECT_EQ(encode_graph_node_region(records, g).error().message(),
            "graph node 0 is invalid: active neighbour slot 1 repeats id 1");
  // Clears the bad neighbour list, so that the short code is the only fault left in the record.
  records[0].neighbours = {};
  records[0].code = ByteView(code.data(), 63);
  EXPECT_EQ(encode_graph_node_region(records, g).error().message(), "graph node 0 is invalid: code bytes 63, expected 64");
  EXPECT_EQ(decode_refinement_pass(5).error().message(), "unknown refinement pass 5");
  EXPECT_EQ(refinement_pass_name(*decode_refinement_pass(4)), std::string("connectivity-repair"));
}

TEST(GraphNodeRegion, SegmentSeamUsesTheValidator) {
  // Installed before the first call to validate_graph_node_region, which goes through the segment
  // side instead of calling validate_graph_node_blocks directly.
  install_graph_node_region_support();
  std::vector<uint8_t> b = golden_two_nodes();
  auto checked = validate_graph_node_region(b);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->dims, 3u);
  EXPECT_EQ(checked->node_count, 2u);
  b[1] = 0xC1;
  // Without a new checksum the validator would stop at the hash mismatch and never reach the
  // nibble. The message expected below is the same one the direct validator gives for this edit.
  rehash(b, 256);
  EXPECT_EQ(validate_graph_node_region(b).error()->message(), "graph node 0 is invalid: unused low nibble is non-zero");
}

}  // namespace
}  // namespace qe
