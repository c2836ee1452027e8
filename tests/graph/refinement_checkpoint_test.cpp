/*
 * Pins the byte layout of refinement checkpoints and the errors the reader gives for damaged ones.
 * expected_image spells out by hand the image that encode_refinement_checkpoint must yield for
 * renumber_state, renumber_request and test_id, so these have to change together. The round-trip
 * tests read encoded images back and compare fields. The refusal test cuts or alters the
 * hand-built image, calls reseal where the change has to get past the checksum, and compares the
 * text from read_error; image_of encodes the states that image cannot express.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "graph/refinement_checkpoint.h"

namespace qe {
namespace {

void put16(Bytes& b, uint16_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8); }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

SegmentId test_id() {
  SegmentId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// Two nodes, R = 2: 0 -> {1}, 1 -> {}; renumber with order {0}, queue {1}, seen {1, 1}.
RefinementState renumber_state() {
  RefinementState s;
  s.pass = RefinementPass::Renumber;
  s.target_degree = 1;
  s.max_degree = 2;
  s.graph.flags = {1, 0};
  s.graph.neighbors = {{1}, {}};
  // Bit 2 records another pass as applied. Renumber is pass 0, so its own bit, 0x01, has to stay
  // clear or the reader refuses the record.
  s.graph.pass_bits = 0x04;
  s.order = {0};
  s.queue = {1};
  s.seen = {1, 1};
  s.next_row = 0;
  s.work_rows = 1;
  s.phase = RefinementPhase::MainWalk;
  return s;
}

RefinementRequest renumber_request() {
  RefinementRequest r;
  r.checkpoint_batch = 64;
  r.seed = 0x2000C0FFEE;
  r.refine_alpha = 1.2f;
  r.source_generation = 9;
  return r;
}

// The byte offsets used in the tests follow from this order: version at 8, pass at 10, phase at
// 11, target degree at 12, pass bits at 64, aux size at 92. The header ends at 104, the graph
// takes bytes 104 to 123, the aux part 124 to 165, and the checksum the last 8 of 174. Images for
// two phase codes differ in byte 11 and the trailer.
Bytes expected_image(uint8_t phase_code) {
  Bytes b = {'Q', 'E', 'R', 'E', 'F', 'C', 'P', '1'};
  put16(b, 1);
  b.push_back(0);           // pass
  b.push_back(phase_code);  // phase
  b.push_back(1);           // target degree
  b.push_back(2);           // R
  put16(b, 0);
  put32(b, 64);  // batch
  put32(b, 2);   // n
  put32(b, 3);   // dims
  put32(b, 0);   // next row
  put32(b, 0);
  put64(b, 0x2000C0FFEE);
  const float alpha = 1.2f;
  uint32_t alpha_bits = 0;
  std::memcpy(&alpha_bits, &alpha, 4);
  put32(b, alpha_bits);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  put16(b, 0x04);
  put16(b, 0);
  put64(b, 9);       // source generation
  put64(b, 1);       // work rows
  put64(b, 2 * 10);  // graph bytes = (4R + 2) n
  // The 32 fixed bytes are five 4-byte counts, the 4-byte best node and the 8-byte best score. The
  // permutation and the queue add one 4-byte id each and seen adds two bytes, 42 in all.
  put64(b, 32 + 4 * 2 + 2);
  put32(b, 0);
  EXPECT_EQ(b.size(), 104u);
  b.insert(b.end(), {1, 0, 1, 0});  // flags, degrees
  // Slots past a node's degree hold 0xFFFFFFFF: the second slot of node 0, which has degree 1, and
  // both slots of node 1.
  put32(b, 1), put32(b, 0xFFFFFFFF), put32(b, 0xFFFFFFFF), put32(b, 0xFFFFFFFF);
  put32(b, 1), put32(b, 0);     // permutation
  put32(b, 1), put32(b, 1);     // queue first
  put32(b, 0);                  // queue second
  put32(b, 2), b.push_back(1), b.push_back(1);  // seen
  put32(b, 0);                  // entries
  put32(b, 0xFFFFFFFF);         // best node
  put64(b, 0);                  // best score
  put64(b, XXH3_64bits(b.data(), b.size()));
  return b;
}

TEST(RefinementCheckpoint, GoldenBytesAndRoundTrip) {
  const RefinementState state = renumber_state();
  auto image = encode_refinement_checkpoint(state, renumber_request(), test_id(), 3);
  ASSERT_TRUE(image.ok()) << image.error().message();
  // Comparing whole images catches a moved or resized field that a round trip would miss, because
  // a writer and a reader changed alike still agree.
  EXPECT_EQ(*image, expected_image(1));
  auto read = read_refinement_checkpoint(*image);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->pass, RefinementPass::Renumber);
  EXPECT_EQ(read->phase, RefinementPhase::MainWalk);
  EXPECT_EQ(read->neighbors, state.graph.neighbors);
  EXPECT_EQ(read->permutation, state.order);
  EXPECT_EQ(read->queue, (std::vector<uint32_t>{1}));
  EXPECT_EQ(read->seen, state.seen);
  EXPECT_FALSE(read->best_node.has_value());
  EXPECT_EQ(read->source_generation, 9u);
}

// Complete has code 4, below the two connectivity-repair walks at 5 and 6, so a larger code does
// not mean a later phase.
TEST(RefinementCheckpoint, PhaseCodesAreNotMonotone) {
  const std::pair<RefinementPhase, uint8_t> table[] = {
      {RefinementPhase::MainWalk, 1},          {RefinementPhase::MedoidScan, 2},
      {RefinementPhase::FarthestFirstScan, 3}, {RefinementPhase::ReachabilityWalk, 5},
      {RefinementPhase::DensificationWalk, 6}, {RefinementPhase::Complete, 4},
  };
  for (const auto& [phase, code] : table) {
    EXPECT_EQ(refinement_phase_code(phase), code);
    auto decoded = decode_refinement_phase(code);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, phase);
  }
  EXPECT_EQ(decode_refinement_phase(0).error().message(), "unknown refinement phase 0");
  EXPECT_EQ(decode_refinement_phase(7).error().message(), "unknown refinement phase 7");
  // The complete renumber state carries phase code 4 in byte 11.
  RefinementState state = renumber_state();
  state.phase = RefinementPhase::Complete;
  auto image = encode_refinement_checkpoint(state, renumber_request(), test_id(), 3);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, expected_image(4));

  // Every allowed pass and phase: bytes 10 and 11 as stored, and read back.
  const std::tuple<RefinementPass, RefinementPhase, uint8_t> allowed[] = {
      {RefinementPass::AlphaReprune, RefinementPhase::MainWalk, 1},
      {RefinementPass::SeedRefit, RefinementPhase::MedoidScan, 2},
      {RefinementPass::SeedRefit, RefinementPhase::FarthestFirstScan, 3},
      {RefinementPass::NeighborReorder, RefinementPhase::Complete, 4},
      {RefinementPass::ConnectivityRepair, RefinementPhase::ReachabilityWalk, 5},
      {RefinementPass::ConnectivityRepair, RefinementPhase::DensificationWalk, 6},
  };
  for (const auto& [pass, phase, code] : allowed) {
    RefinementState s = renumber_state();
    s.pass = pass;
    s.phase = phase;
    // The reader refuses renumber state in another pass, so order and queue are emptied. seen
    // stays for ConnectivityRepair alone, which needs one entry per node.
    s.order.clear();
    s.queue.clear();
    // 0x04 is the own bit of one of these passes, and an image whose pass already has its bit set
    // is refused, so the bits start at zero.
    s.graph.pass_bits = 0;
    if (pass != RefinementPass::ConnectivityRepair) s.seen.clear();
    auto encoded = encode_refinement_checkpoint(s, renumber_request(), test_id(), 3);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ((*encoded)[10], static_cast<uint8_t>(pass));
    EXPECT_EQ((*encoded)[11], code);
    auto read = read_refinement_checkpoint(*encoded);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->phase, phase);
  }
}

TEST(RefinementCheckpoint, QueueSplitOverTwoListsReadsBackEqual) {
  RefinementState state = renumber_state();
  state.graph.flags = {1, 0, 0, 0};
  state.graph.neighbors = {{1}, {}, {}, {}};
  state.seen = {1, 1, 1, 1};
  state.queue = {3, 1, 2};
  // At split 0 or 3 one of the two lists is empty, at 1 or 2 both hold ids. The queue 3, 1, 2 is
  // not sorted, so lists that were sorted or joined in the wrong order fail for at least one
  // split.
  for (size_t split = 0; split <= 3; ++split) {
    auto image = encode_refinement_checkpoint(state, renumber_request(), test_id(), 3, split);
    ASSERT_TRUE(image.ok());
    auto read = read_refinement_checkpoint(*image);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->queue, (std::vector<uint32_t>{3, 1, 2})) << split;
  }
}

// Recomputes the trailer after an edit. The reader checks the sum before the header fields and the
// graph, so without this step the tests would see a checksum mismatch instead of the error they
// are after. The copy uses the host's byte order, which matches expected_image on a little-endian
// host.
void reseal(Bytes& b) {
  const uint64_t sum = XXH3_64bits(b.data(), b.size() - 8);
  std::memcpy(b.data() + b.size() - 8, &sum, 8);
}

// The common prefix is cut off only if the message starts with it. Other text comes back whole, so
// a changed prefix makes the comparisons fail.
std::string read_error(const Bytes& b) {
  auto read = read_refinement_checkpoint(b);
  if (read.ok()) return "ok";
  const std::string prefix = "refinement graph: graph build checkpoint is corrupt: ";
  const std::string m = read.error().message();
  return m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m;
}

// An image of the given pass and phase with the renumber state's graph.
Bytes image_of(RefinementPass pass, RefinementPhase phase, std::vector<uint8_t> seen,
               std::vector<uint32_t> entries = {}) {
  // The encoded result is dereferenced unchecked, so the encoder has to accept even the states
  // that the reader refuses.
  RefinementState s = renumber_state();
  s.pass = pass;
  s.phase = phase;
  s.order.clear();
  s.queue.clear();
  s.seen = std::move(seen);
  s.entries = std::move(entries);
  s.graph.pass_bits = 0;
  return *encode_refinement_checkpoint(s, renumber_request(), test_id(), 3);
}

TEST(RefinementCheckpoint, ValidationMessages) {
  const Bytes good = expected_image(1);
  EXPECT_EQ(read_error(Bytes(good.begin(), good.begin() + 111)), "truncated: need at least 112 bytes, got 111");
  Bytes magic = good;
  // Not resealed, yet the magic is what gets reported, because it is checked before the checksum.
  magic[0] = 'X';
  EXPECT_EQ(read_error(magic), "magic does not match QEREFCP1");
  Bytes sum = good;
  sum[120] ^= 1;
  EXPECT_EQ(read_error(sum).rfind("xxh3-64 expected 0x", 0), 0u);
  // A zeroed trailer still prints both sums as 0x and 16 digits.
  Bytes zero_sum = good;
  std::fill(zero_sum.end() - 8, zero_sum.end(), uint8_t{0});
  char computed[19];
  std::snprintf(computed, sizeof computed, "0x%016llx",
                static_cast<unsigned long long>(XXH3_64bits(zero_sum.data(), zero_sum.size() - 8)));
  EXPECT_EQ(read_error(zero_sum), std::string("xxh3-64 expected 0x0000000000000000, computed ") + computed);
  Bytes version = good;
  version[8] = 2;
  reseal(version);
  EXPECT_EQ(read_error(version), "checkpoint version is unsupported");
  Bytes pass = good;
  pass[10] = 5;
  reseal(pass);
  EXPECT_EQ(read_error(pass), "unknown refinement pass 5");
  Bytes reserved = good;
  reserved[33] = 1;
  reseal(reserved);
  EXPECT_EQ(read_error(reserved), "reserved header bytes are nonzero");
  Bytes target = good;
  target[12] = 3;
  reseal(target);
  EXPECT_EQ(read_error(target), "stored shape, alpha, progress, or pass record is invalid");
  Bytes own_bit = good;
  // 0x05 adds bit 0, which belongs to Renumber itself, to the stored 0x04: a pass in progress
  // cannot already count as applied.
  own_bit[64] = 0x05;
  reseal(own_bit);
  EXPECT_EQ(read_error(own_bit), "stored shape, alpha, progress, or pass record is invalid");
  Bytes phase = good;
  // Code 2, MedoidScan, decodes without error but belongs to SeedRefit, while this image is for
  // Renumber, so the pairing is refused.
  phase[11] = 2;
  reseal(phase);
  EXPECT_EQ(read_error(phase), "refinement phase does not match its pass");
  Bytes flags = good;
  flags[104] = 4;
  reseal(flags);
  EXPECT_EQ(read_error(flags), "node 0 has unknown flags 0x04");
  Bytes self = good;
  self[108] = 0;  // node 0's first slot names node 0
  reseal(self);
  EXPECT_EQ(read_error(self), "node 0 has invalid active neighbor 0");
  Bytes sentinel = good;
  sentinel[112] = 0;
  reseal(sentinel);
  EXPECT_EQ(read_error(sentinel), "node 0 inactive slot 1 is not the sentinel");

  // Aux payload one byte longer than its items (header's aux bytes raised).
  Bytes longer = good;
  longer.insert(longer.end() - 8, 0);
  // Raises the aux size from 42 to 43 to match the inserted byte. The sizes then agree, and the
  // failure comes from the items, which end one byte early.
  longer[92] += 1;
  reseal(longer);
  EXPECT_EQ(read_error(longer), "aux payload has trailing or missing bytes");

  EXPECT_EQ(read_error(image_of(RefinementPass::SeedRefit, RefinementPhase::Complete, {})),
            "completed seed pass has no entries");
  EXPECT_EQ(read_error(image_of(RefinementPass::NeighborReorder, RefinementPhase::MainWalk, {0, 1})),
            "non-renumber pass carries renumber state");
  EXPECT_EQ(read_error(image_of(RefinementPass::ConnectivityRepair, RefinementPhase::ReachabilityWalk, {})),
            "connectivity-repair auxiliary state is invalid");
  EXPECT_EQ(read_error(image_of(RefinementPass::AlphaReprune, RefinementPhase::MainWalk, {}, {1})),
            "non-seed pass carries seed state");
  // No best node with score 0 is valid everywhere but a completed seed scan.
  EXPECT_EQ(read_error(image_of(RefinementPass::SeedRefit, RefinementPhase::Complete, {}, {0, 1})), "ok");
  EXPECT_EQ(read_error(image_of(RefinementPass::SeedRefit, RefinementPhase::MedoidScan, {})), "ok");
}

}  // namespace
}  // namespace qe
