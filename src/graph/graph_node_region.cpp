/*
 * Encodes graph nodes as fixed-stride blocks followed by a trailer, and validates and reads such
 * regions. The encoder checks the records, fills one zeroed buffer and hashes it last;
 * validate_graph_node_blocks checks the trailer, then the geometry it implies, then the blocks.
 * Its result is a view, so the caller's bytes must outlive it. The per-node views start from that
 * region and repeat only a few of the checks. Loading the code registers the validator with the
 * segment layer, which receives just the dimensions and node count.
 */
#include "graph/graph_node_region.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "segment/region_seams.h"
#include "sys/checksum.h"

namespace qe {

namespace {

constexpr uint64_t kU32Limit = uint64_t{1} << 32;

std::string num(uint64_t v) { return std::to_string(v); }

// `digits` is a minimum width with zero fill: 5 at width 4 prints as 0x0005.
std::string hex_width(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

bool all_zero(ByteView bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// The code rules shared by validation and encoding: the unused low nibble of
// an odd dimension count and the zero padded dimensions.
Result<void, GraphNodeRegionError> check_code_padding(const GraphNodeGeometry& g, uint32_t node, ByteView code) {
  const uint32_t d = g.logical_dims;
  // For 5 dimensions the index is 2, the third byte, whose high nibble holds the last code. The
  // code must already have its full length, which both callers establish first.
  if (d % 2 == 1 && (code[(d - 1) / 2] & 0x0F) != 0)
    return Err(GraphNodeRegionError::invalid_node(node, "unused low nibble is non-zero"));
  // With 5 dimensions in a 4-byte code, 3 bytes are used and the fourth must be zero.
  const uint64_t used = uint64_t{d} / 2 + d % 2;
  if (!all_zero(code.subspan(static_cast<size_t>(used))))
    return Err(GraphNodeRegionError::invalid_node(node, "padded Bit4 dimensions are non-zero"));
  return Ok{};
}

Result<void, GraphNodeRegionError> check_node_block(const GraphNodeGeometry& g, uint32_t node, uint32_t node_count,
                                                    ByteView block) {
  // This call also checks the block size and that the factors are finite, so the rules below can
  // read the fields directly.
  QE_TRY(NodeBlockView view, view_node_block_bytes(g, node, block));
  QE_TRY_VOID(check_code_padding(g, node, view.code));
  // Only the two low bits may be set, so valid values are 0 to 3.
  if (view.flags > 3)
    return Err(GraphNodeRegionError::invalid_node(node, "reserved flag bits are non-zero: " + hex_width(view.flags, 2)));
  if (view.reserved != 0) return Err(GraphNodeRegionError::invalid_node(node, "reserved bytes are non-zero"));
  if (!all_zero(view.padding)) return Err(GraphNodeRegionError::invalid_node(node, "cache-line padding is non-zero"));
  const uint32_t r = g.max_degree;
  if (view.degree > r)
    return Err(GraphNodeRegionError::invalid_node(node, "degree " + num(view.degree) + ", maximum " + num(r)));
  // Goes through all r slots, not just the active ones, because the slots after the degree have a
  // required content too.
  for (uint32_t slot = 0; slot < r; ++slot) {
    const uint32_t id = view.slot(slot);
    if (slot < view.degree) {
      if (id >= node_count)
        return Err(GraphNodeRegionError::invalid_node(node, "active neighbour slot " + num(slot) + " id " + num(id) +
                                                                " is outside row count " + num(node_count)));
      if (id == node)
        return Err(GraphNodeRegionError::invalid_node(node, "active neighbour slot " + num(slot) + " refers to its owner"));
      // Compares against the earlier slots without allocating. The degree is a single byte, so a
      // node costs at most 255 * 254 / 2 = 32385 comparisons.
      for (uint32_t earlier = 0; earlier < slot; ++earlier) {
        if (view.slot(earlier) == id)
          return Err(GraphNodeRegionError::invalid_node(node, "active neighbour slot " + num(slot) + " repeats id " +
                                                                  num(id)));
      }
    } else if (id != kEmptyNeighbourSlot) {
      return Err(GraphNodeRegionError::invalid_node(node, "unused neighbour slot " + num(slot) + " holds " + num(id) +
                                                              ", expected u32::MAX"));
    }
  }
  return Ok{};
}

Result<EncodedGraphRegion, GraphNodeRegionError> encode_region(std::span<const GraphNodeRecord> records,
                                                               const GraphNodeGeometry& g, uint16_t bits) {
  if (records.size() >= kU32Limit) return Err(GraphNodeRegionError::layout("node count exceeds u32"));
  // 31 is the five low bits set, as many bits as there are named passes.
  if (bits > 31) return Err(GraphNodeRegionError::invalid_header("unknown refinement-pass bits " + hex_width(bits, 4)));
  const auto n = static_cast<uint32_t>(records.size());
  const uint64_t stride = g.stride;
  uint64_t area = 0;
  uint64_t total = 0;
  // The start of the last block must stay below 2^32. With a stride of 256, n = 2^24 is accepted,
  // its last block starting at 4294967040, while one more node would start at exactly 2^32 and is
  // refused. The overflow tests come first, so the later product cannot wrap.
  if (__builtin_mul_overflow(uint64_t{n}, stride, &area) || __builtin_add_overflow(area, kGraphTrailerLen, &total) ||
      (n > 1 && (uint64_t{n} - 1) * stride >= kU32Limit) || total > SIZE_MAX / 2)
    return Err(GraphNodeRegionError::arithmetic_overflow());
  EncodedGraphRegion out;
  out.geometry = g;
  out.node_count = n;
  // One zeroed buffer of the final size: padding and reserved fields stay 0.
  try {
    out.bytes.assign(static_cast<size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return Err(GraphNodeRegionError::arithmetic_overflow());
  }

  const uint32_t c = g.code_bytes();
  const uint32_t r = g.max_degree;
  // Holds the records to the same rules that check_node_block applies on reading. An error leaves
  // at once and the partly filled buffer is discarded.
  for (uint32_t i = 0; i < n; ++i) {
    const GraphNodeRecord& rec = records[i];
    // The exact length is settled before check_code_padding indexes the code and before the copy
    // below reads c bytes.
    if (rec.code.size() != c)
      return Err(GraphNodeRegionError::invalid_node(i, "code bytes " + num(rec.code.size()) + ", expected " + num(c)));
    QE_TRY_VOID(check_code_padding(g, i, rec.code));
    for (float f : rec.factors)
      if (!std::isfinite(f)) return Err(GraphNodeRegionError::invalid_node(i, "factor record contains a non-finite value"));
    if (rec.flags > 3)
      return Err(GraphNodeRegionError::invalid_node(i, "reserved flag bits are non-zero: " + hex_width(rec.flags, 2)));
    if (rec.neighbours.size() > r)
      return Err(GraphNodeRegionError::invalid_node(i, "degree " + num(rec.neighbours.size()) + ", maximum " + num(r)));
    for (size_t k = 0; k < rec.neighbours.size(); ++k) {
      const uint32_t id = rec.neighbours[k];
      if (id >= n)
        return Err(GraphNodeRegionError::invalid_node(i, "neighbour id " + num(id) + " is outside row count " + num(n)));
      if (id == i) return Err(GraphNodeRegionError::invalid_node(i, "active neighbour slot " + num(k) + " refers to its owner"));
      for (size_t e = 0; e < k; ++e)
        if (rec.neighbours[e] == id)
          return Err(GraphNodeRegionError::invalid_node(i, "active neighbour slot " + num(k) + " repeats id " + num(id)));
    }
    // A block holds c code bytes, 12 factor bytes, the degree at c + 12, the flags at c + 13, two
    // reserved bytes, and the slots from c + 16. view_node_block_bytes reads the same offsets, so
    // the two must change together.
    uint8_t* block = out.bytes.data() + size_t{i} * stride;
    std::memcpy(block, rec.code.data(), c);
    std::memcpy(block + c, rec.factors, 12);
    // The cast loses nothing: the count was checked against r, which is itself a single byte.
    block[c + 12] = static_cast<uint8_t>(rec.neighbours.size());
    block[c + 13] = rec.flags;
    uint8_t* slots = block + c + 16;
    // Unused slots are written explicitly because the zeroed buffer would otherwise make them name
    // node 0.
    for (uint32_t k = 0; k < r; ++k)
      store_u32(slots + 4 * size_t{k}, k < rec.neighbours.size() ? rec.neighbours[k] : kEmptyNeighbourSlot);
  }
  // Bytes 21 to 23 and those after the checksum are not written here; they keep the buffer's
  // zeros, which validation requires.
  uint8_t* t = out.bytes.data() + area;
  std::memcpy(t, kGraphRegionMagic, 8);
  store_u16(t + 8, kGraphRegionVersion);
  store_u16(t + 10, bits);
  store_u32(t + 12, g.logical_dims);
  store_u32(t + 16, g.padded_dims);
  t[20] = g.max_degree;
  store_u32(t + 24, g.stride);
  store_u32(t + 28, n);
  // Comes last because it covers the node area and the leading trailer fields. A later change to
  // any of those bytes would make the stored sum wrong.
  store_u64(t + 32, xxh3_64(ByteView(out.bytes.data(), static_cast<size_t>(area + kGraphHashedTrailerLen))));
  return out;
}

}  // namespace

const char* refinement_pass_name(RefinementPass pass) {
  switch (pass) {
    case RefinementPass::Renumber: return "renumber";
    case RefinementPass::AlphaReprune: return "alpha-reprune";
    case RefinementPass::SeedRefit: return "seed-refit";
    case RefinementPass::NeighborReorder: return "neighbor-reorder";
    case RefinementPass::ConnectivityRepair: return "connectivity-repair";
  }
  // Reached only for a value that matches none of the enumerators, such as one cast from an
  // unchecked integer.
  return "unknown";
}

Result<GraphNodeGeometry, GraphNodeRegionError> compute_graph_node_geometry(uint32_t d, uint32_t p, uint8_t r) {
  if (d == 0) return Err(GraphNodeRegionError::layout("logical dimensions must not be zero"));
  // With this order of tests, padding shorter than the logical dimensions is reported as such even
  // when it is also not a multiple.
  if (p < d)
    return Err(GraphNodeRegionError::layout("padded dimensions " + num(p) + " are below logical dimensions " + num(d)));
  if (p % kGraphPaddingMultiple != 0)
    return Err(GraphNodeRegionError::layout("padded dimensions " + num(p) + " are not a multiple of " +
                                            num(kGraphPaddingMultiple)));
  GraphNodeGeometry g;
  g.logical_dims = d;
  g.padded_dims = p;
  g.max_degree = r;
  // Adds the 16 bytes of factors and small fields to the codes and slots, then rounds up to a
  // multiple of 128; 143 is 16 + 127. For p = 768 and r = 32, 384 + 128 + 16 = 528 bytes are
  // needed and the stride is 640. The sum is formed in 64 bits, and its largest value still fits
  // in 32.
  g.stride = static_cast<uint32_t>((uint64_t{p} / 2 + 4 * uint64_t{r} + 143) & ~uint64_t{127});
  return g;
}

// Splits a block into fields without copying the code, slots or padding, which stay views into
// `block`. It reports degree, flags and reserved bytes as found; judging them is left to
// check_node_block.
Result<NodeBlockView, GraphNodeRegionError> view_node_block_bytes(const GraphNodeGeometry& g, uint32_t node,
                                                                  ByteView block) {
  // The exact size is what keeps the fixed offsets below inside the block, since the stride was
  // computed to hold them all.
  if (block.size() != g.stride)
    return Err(GraphNodeRegionError::invalid_node(node, "block bytes " + num(block.size()) + ", expected " + num(g.stride)));
  const uint32_t c = g.code_bytes();
  const size_t slots_len = 4 * size_t{g.max_degree};
  NodeBlockView v;
  v.code = block.subspan(0, c);
  for (int k = 0; k < 3; ++k) v.factors[k] = load_f32(block.data() + c + 4 * k);
  // A NaN or infinity is refused here, so view_node_block rejects it as well as full validation.
  for (float f : v.factors)
    if (!std::isfinite(f)) return Err(GraphNodeRegionError::invalid_node(node, "factor record contains a non-finite value"));
  v.degree = block[c + 12];
  v.flags = block[c + 13];
  v.reserved = load_u16(block.data() + c + 14);
  v.slots = block.subspan(c + 16, slots_len);
  v.padding = block.subspan(c + 16 + slots_len);
  return v;
}

Result<GraphNodeRegion, GraphNodeRegionError> validate_graph_node_blocks(ByteView bytes) {
  const uint64_t len = bytes.size();
  if (len < kGraphTrailerLen) return Err(GraphNodeRegionError::truncated(kGraphTrailerLen, len));
  // The trailer is found from the end of the bytes, because the node count that gives the area's
  // length is stored inside it.
  const uint8_t* t = bytes.data() + (len - kGraphTrailerLen);
  if (std::memcmp(t, kGraphRegionMagic, 8) != 0)
    return Err(GraphNodeRegionError::invalid_header("magic does not match QEGRNB01"));
  const uint16_t version = load_u16(t + 8);
  if (version != kGraphRegionVersion)
    return Err(GraphNodeRegionError::invalid_header("version " + num(version) + ", expected " + num(kGraphRegionVersion)));
  const uint16_t bits = load_u16(t + 10);
  if (bits > 31) return Err(GraphNodeRegionError::invalid_header("unknown refinement-pass bits " + hex_width(bits, 4)));
  if (t[21] != 0 || t[22] != 0 || t[23] != 0)
    return Err(GraphNodeRegionError::invalid_header("degree padding is non-zero"));
  const uint64_t stored_sum = load_u64(t + 32);
  // The last 96 bytes are left out of the hash: the 8 bytes of the sum itself and the 88 reserved
  // bytes after it.
  const uint64_t computed_sum = xxh3_64(bytes.subspan(0, static_cast<size_t>(len - 96)));
  if (stored_sum != computed_sum)
    return Err(GraphNodeRegionError::invalid_header("xxh3-64 expected " + format_checksum(stored_sum) + ", computed " +
                                                    format_checksum(computed_sum)));
  // The checksum does not cover these bytes, so a change in them would go unnoticed without this
  // test.
  if (!all_zero(ByteView(t + 40, 88))) return Err(GraphNodeRegionError::invalid_header("reserved trailer bytes are non-zero"));
  // The geometry is derived again from the stored dimensions and degree. The stored stride is only
  // compared with it, so block offsets rest on the formula.
  QE_TRY(GraphNodeGeometry g, compute_graph_node_geometry(load_u32(t + 12), load_u32(t + 16), t[20]));
  const uint32_t stored_stride = load_u32(t + 24);
  if (stored_stride != g.stride)
    return Err(GraphNodeRegionError::invalid_header("stored stride " + num(stored_stride) + ", formula yields " +
                                                    num(g.stride)));
  const uint32_t n = load_u32(t + 28);
  const uint64_t expected = uint64_t{n} * g.stride + kGraphTrailerLen;  // below 2^32 * 2^32
  // A region that is too short reports truncation and one that is too long a header error. With n
  // = 0 the trailer alone is a complete region.
  if (len < expected) return Err(GraphNodeRegionError::truncated(expected, len));
  if (len > expected)
    return Err(GraphNodeRegionError::invalid_header("region length " + num(len) + ", expected " + num(expected)));
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t offset = uint64_t{i} * g.stride;
    // Applies the encoder's limit that a block must start below 2^32.
    if (i >= 1 && offset >= kU32Limit) return Err(GraphNodeRegionError::arithmetic_overflow());
    // The length test above guarantees that the node area holds n whole blocks, so this subspan
    // stays in range.
    QE_TRY_VOID(check_node_block(g, i, n, bytes.subspan(static_cast<size_t>(offset), g.stride)));
  }
  GraphNodeRegion region;
  region.bytes = bytes;
  region.geometry = g;
  region.node_area_len = len - kGraphTrailerLen;
  region.node_count = n;
  region.refinement_bits = bits;
  return region;
}

Result<NodeBlockView, GraphNodeRegionError> view_node_block(const GraphNodeRegion& region, uint32_t node) {
  if (node >= region.node_count) return Err(GraphNodeRegionError::node_id_out_of_range(node, region.node_count));
  const uint64_t offset = uint64_t{node} * region.geometry.stride;
  if (offset >= kU32Limit) return Err(GraphNodeRegionError::arithmetic_overflow());
  if (offset >= region.node_area_len)
    return Err(GraphNodeRegionError::invalid_node(node, "validated block range is unavailable"));
  // The end is cut at the node area so that a block cannot run into the trailer; a shortened block
  // then fails the size check in view_node_block_bytes.
  const uint64_t end = std::min<uint64_t>(offset + region.geometry.stride, region.node_area_len);
  return view_node_block_bytes(region.geometry, node,
                               region.bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(end - offset)));
}

// Reads only the degree and slots, leaving code and factors untouched. `offset` is the byte
// position where the node's block starts, node * stride; `node` serves only the error text, and
// the two are not compared, so the caller must keep them in step.
Result<NodeAdjacencyView, GraphNodeRegionError> view_node_adjacency(const GraphNodeRegion& region, uint64_t offset,
                                                                    uint32_t node) {
  const uint64_t c = region.geometry.code_bytes();
  const uint64_t slots_len = 4 * uint64_t{region.geometry.max_degree};
  uint64_t degree_at = 0;
  uint64_t slots_at = 0;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, c + 12, &degree_at) || __builtin_add_overflow(offset, c + 16, &slots_at) ||
      __builtin_add_overflow(slots_at, slots_len, &end))
    return Err(GraphNodeRegionError::arithmetic_overflow());
  if (end > region.bytes.size()) return Err(GraphNodeRegionError::invalid_node(node, "validated adjacency is unavailable"));
  NodeAdjacencyView v;
  v.degree = region.bytes[static_cast<size_t>(degree_at)];
  v.slots = region.bytes.subspan(static_cast<size_t>(slots_at), static_cast<size_t>(slots_len));
  return v;
}

Result<EncodedGraphRegion, GraphNodeRegionError> encode_graph_node_region(std::span<const GraphNodeRecord> records,
                                                                          const GraphNodeGeometry& geometry) {
  // Zero bits record that no refinement pass was applied.
  return encode_region(records, geometry, 0);
}

Result<EncodedGraphRegion, GraphNodeRegionError> encode_renumbered_graph_region(std::span<const GraphNodeRecord> records,
                                                                                const GraphNodeGeometry& geometry,
                                                                                uint16_t refinement_bits) {
  return encode_region(records, geometry, refinement_bits);
}

Result<RefinementPass, TextError> decode_refinement_pass(uint8_t value) {
  // Tested before the cast, so an unknown byte does not turn into a RefinementPass.
  if (value > 4) return Err(TextError("unknown refinement pass " + num(value)));
  return static_cast<RefinementPass>(value);
}

namespace {
// Runs the full validation, then narrows the result to what the segment layer's callback returns.
// The error is moved into a shared pointer to the base type, so the layer can carry it without
// knowing its concrete type.
Result<CheckedGraphRegion, std::shared_ptr<const Error>> seam_validator(ByteView region) {
  auto validated = validate_graph_node_blocks(region);
  if (!validated.ok())
    return Err(std::shared_ptr<const Error>(std::make_shared<GraphNodeRegionError>(std::move(validated).error())));
  return CheckedGraphRegion{validated->geometry.logical_dims, validated->node_count};
}
}  // namespace

// Calling this again is harmless to the outcome, since the same function pointer is passed each
// time.
void install_graph_node_region_support() { install_graph_region_validator(&seam_validator); }

namespace {
// The shared library holds this file, so segments with graphs are readable
// from the first open; callers may still install explicitly.
[[maybe_unused]] const bool g_installed_at_load = (install_graph_node_region_support(), true);
}  // namespace

}  // namespace qe
