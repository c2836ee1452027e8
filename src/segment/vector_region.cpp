/*
 * Lays out a segment's codes, factors and rescore values as three regions, each a fixed header
 * followed by plain row data. The factor kind and the scheme must agree and together fix the row
 * widths, against which the caller's buffers are then measured. Layout encodes only the headers
 * and leaves the row data as views of those buffers, which must therefore outlive the pieces; a
 * second entry point joins the pieces into owned bytes. Header parsing applies the same field
 * checks that layout applies to the header shared by codes and factors.
 */
#include "segment/vector_region.h"

#include "segment/vector_region_pieces.h"

#include <bit>
#include <cstring>
#include <string>

#include "segment/bounded_region_reader.h"
#include "segment/file_frame.h"
#include "segment/segment_format.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

static_assert(std::endian::native == std::endian::little, "factor and rescore rows are stored as they lie in memory");
// The casts in the layout step copy these structs' bytes as they are, so any padding would end up
// in the region; rows must be exactly 12 and 8 bytes.
static_assert(sizeof(Bit4FactorWords) == 3 * sizeof(float) && sizeof(Int8FactorWords) == 2 * sizeof(float));

// The stride and factor width a factor kind implies, after checking that the
// segment's scheme is the one that kind requires.
struct RowShape {
  // Bytes per row, held in 64 bits because 4 * dims can exceed u32; the layout step rejects such a
  // stride before narrowing it.
  uint64_t code_stride = 0;
  uint16_t factor_stride = 0;
};

Result<RowShape, SegmentError> factor_shape(const VectorFactorRows& factors, uint16_t scheme, uint32_t rows,
                                            uint32_t dims) {
  const uint64_t d = dims;
  if (std::holds_alternative<F32NoFactors>(factors)) {
    if (scheme != scheme_number(QuantizationScheme::F32)) {
      return Err(SegmentError::geometry("F32 factors require scheme 0, got " + num(scheme)));
    }
    return RowShape{4 * d, 0};
  }
  if (const auto* bit4 = std::get_if<std::span<const Bit4FactorWords>>(&factors)) {
    if (scheme != scheme_number(QuantizationScheme::Bit4)) {
      return Err(SegmentError::geometry("Bit4 factors require scheme 4, got " + num(scheme)));
    }
    if (bit4->size() != rows) {
      return Err(SegmentError::geometry("factor rows " + num(bit4->size()) + ", expected " + num(rows)));
    }
    // Two dimensions share a byte and an odd last one takes a whole byte, so 5 dims give 3 bytes.
    // As d is 64-bit, adding 1 cannot wrap.
    return RowShape{(d + 1) / 2, kBit4FactorStride};
  }
  // std::get throws if the variant holds anything else, so a new factor kind needs its own branch
  // above this line.
  const auto& int8 = std::get<std::span<const Int8FactorWords>>(factors);
  if (scheme != scheme_number(QuantizationScheme::Int8)) {
    return Err(SegmentError::geometry("Int8 factors require scheme 2, got " + num(scheme)));
  }
  if (int8.size() != rows) {
    return Err(SegmentError::geometry("factor rows " + num(int8.size()) + ", expected " + num(rows)));
  }
  return RowShape{d, kInt8FactorStride};
}

}  // namespace

// The append order is the stored layout, 32 bytes in all, and parse_vector_region_header reads the
// fields in the same order; the two must change together.
Bytes encode_vector_region_header(const VectorRegionHeader& h) {
  Bytes out;
  out.reserve(kVectorRegionHeaderLen);
  append_u16(out, h.scheme);
  append_u16(out, h.vector_space_id);
  append_u32(out, h.dims);
  append_u32(out, h.code_row_stride);
  append_u16(out, h.factor_stride);
  append_u16(out, h.transform_kind);
  append_u64(out, h.transform_seed);
  append_u32(out, h.rows);
  append_u32(out, h.reserved);
  return out;
}

// Covers the scheme and the fields that must be zero. Dims, rows and strides are not compared with
// anything here, so a caller of the parser has to match them to its segment.
Result<void, SegmentError> check_vector_region_header(const VectorRegionHeader& h) {
  if (auto s = check_quantization_scheme(h.scheme); !s.ok()) return Err(SegmentError::geometry(s.error().message()));
  if (h.vector_space_id != 0) {
    return Err(SegmentError::geometry("v1 vector_space_id must be 0, got " + num(h.vector_space_id)));
  }
  if (h.transform_kind != 0 || h.transform_seed != 0) {
    return Err(SegmentError::geometry("v1 transform must be identity/0, got kind " + num(h.transform_kind) +
                                      " seed " + num(h.transform_seed)));
  }
  if (h.reserved != 0) {
    return Err(SegmentError::geometry("vector header reserved field must be 0, got " + num(h.reserved)));
  }
  return Ok{};
}

Result<VectorRegionHeader, SegmentError> parse_vector_region_header(ByteView region) {
  BoundedRegionReader reader("vector-header", region);
  VectorRegionHeader h;
  QE_TRY(h.scheme, reader.read_u16());
  QE_TRY(h.vector_space_id, reader.read_u16());
  QE_TRY(h.dims, reader.read_u32());
  QE_TRY(h.code_row_stride, reader.read_u32());
  QE_TRY(h.factor_stride, reader.read_u16());
  QE_TRY(h.transform_kind, reader.read_u16());
  QE_TRY(h.transform_seed, reader.read_u64());
  QE_TRY(h.rows, reader.read_u32());
  QE_TRY(h.reserved, reader.read_u32());
  QE_TRY_VOID(check_vector_region_header(h));
  return h;
}

Result<VectorRegionPieces, SegmentError> lay_out_vector_regions(uint32_t rows, uint32_t dims, uint16_t scheme,
                                                                const VectorFactorRows& factors, ByteView codes,
                                                                std::span<const float> rescore) {
  QE_TRY(const RowShape shape, factor_shape(factors, scheme, rows, dims));
  uint64_t code_len = 0;
  // F32 strides reach almost 2^34, so the product with a u32 row count can pass 2^64, unlike rows
  // * dims below. For example, 1000 F32 rows of 768 dims have a stride of 3072 and need 3,072,000
  // code bytes.
  if (__builtin_mul_overflow(shape.code_stride, uint64_t{rows}, &code_len)) {
    return Err(SegmentError::geometry("code length overflow"));
  }
  if (codes.size() != code_len) {
    return Err(SegmentError::geometry("code bytes " + num(codes.size()) + ", expected " + num(code_len)));
  }
  const uint64_t rescore_count = uint64_t{rows} * dims;  // < 2^64
  if (rescore.size() != rescore_count) {
    return Err(SegmentError::geometry("rescore values " + num(rescore.size()) + ", expected " +
                                      num(rescore_count)));
  }
  // The size tests do not cover this: with 0 rows, empty buffers match any stride. F32 codes hit
  // the limit at 2^30 dims.
  if (shape.code_stride > UINT32_MAX) return Err(SegmentError::geometry("row stride exceeds u32"));

  VectorRegionHeader header;
  header.scheme = scheme;
  header.dims = dims;
  header.code_row_stride = static_cast<uint32_t>(shape.code_stride);
  header.factor_stride = shape.factor_stride;
  header.rows = rows;
  QE_TRY_VOID(check_vector_region_header(header));

  // Factor words and rescore values are stored as they lie in memory
  // (little-endian hosts).
  VectorRegionPieces out;
  out.codes_header = encode_vector_region_header(header);
  out.codes = codes;
  // Codes and factors carry the same header with both strides, so a reader of the factors region
  // must step by factor_stride, not code_row_stride.
  out.factors_header = out.codes_header;
  // F32NoFactors matches neither branch, which leaves the factors region with a header and no
  // rows.
  if (const auto* bit4 = std::get_if<std::span<const Bit4FactorWords>>(&factors)) {
    out.factors = ByteView(reinterpret_cast<const uint8_t*>(bit4->data()), bit4->size() * sizeof(Bit4FactorWords));
  } else if (const auto* int8 = std::get_if<std::span<const Int8FactorWords>>(&factors)) {
    out.factors = ByteView(reinterpret_cast<const uint8_t*>(int8->data()), int8->size() * sizeof(Int8FactorWords));
  }

  const uint64_t rescore_stride = 4 * uint64_t{dims};
  // Rescore rows are floats under every scheme, so Bit4 and Int8 segments are also held below 2^30
  // dims, though their code strides would fit.
  if (rescore_stride > UINT32_MAX) return Err(SegmentError::geometry("rescore stride exceeds u32"));
  VectorRegionHeader rescore_header;
  // Names the format of the rescore rows themselves, which differs from the segment's scheme when
  // the codes are Bit4 or Int8.
  rescore_header.scheme = scheme_number(QuantizationScheme::F32);
  rescore_header.dims = dims;
  rescore_header.code_row_stride = static_cast<uint32_t>(rescore_stride);
  rescore_header.rows = rows;
  out.rescore_header = encode_vector_region_header(rescore_header);
  out.rescore = ByteView(reinterpret_cast<const uint8_t*>(rescore.data()), rescore.size() * sizeof(float));
  return out;
}

Result<EncodedVectorRegions, SegmentError> encode_vector_regions(uint32_t rows, uint32_t dims, uint16_t scheme,
                                                                 const VectorFactorRows& factors, ByteView codes,
                                                                 std::span<const float> rescore) {
  QE_TRY(VectorRegionPieces pieces, lay_out_vector_regions(rows, dims, scheme, factors, codes, rescore));
  // Copies header and body into one buffer, reserved at full size to avoid regrowth. The results
  // no longer depend on the caller's buffers, at the price of a second copy of all row data in
  // memory.
  const auto joined = [](const Bytes& header, ByteView body) {
    Bytes out;
    out.reserve(header.size() + body.size());
    append_bytes(out, header);
    append_bytes(out, body);
    return out;
  };
  return EncodedVectorRegions{joined(pieces.codes_header, pieces.codes), joined(pieces.factors_header, pieces.factors),
                              joined(pieces.rescore_header, pieces.rescore)};
}

}  // namespace qe
