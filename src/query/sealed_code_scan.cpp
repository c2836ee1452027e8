/*
 * Prepares a sealed segment's vector codes and the query for an exact scan. open_sealed_code_scan
 * picks the branch for the segment's quantization scheme, gets the query in the matching form from
 * CallQueryForms and points the scan input at the segment's codes and factors. The quantized query
 * forms are made on first request and reused for further segments, so forms should outlive the
 * scans opened with it.
 */
#include "query/sealed_code_scan.h"

#include <cmath>

#include "segment/query_checksums.h"

namespace qe {
namespace {

QueryError segment_fault(SegmentError error) { return QueryError::from_store(StoreError::segment(std::move(error))); }

// Lifts segment errors to QueryError, so that the QE_TRY macros can return them from functions
// that fail with QueryError.
template <class T>
Result<T, QueryError> seg(Result<T, SegmentError> r) {
  if (!r.ok()) return Err(segment_fault(std::move(r).error()));
  return std::move(r).value();
}
Result<void, QueryError> seg(Result<void, SegmentError> r) {
  if (!r.ok()) return Err(segment_fault(std::move(r).error()));
  return Ok{};
}

}  // namespace

// The pointer refers to a member of this object and stays usable while the object lives. A failed
// quantization stores nothing, so the next call tries again.
Result<const QuantizedQuery*, QueryError> CallQueryForms::bit4() {
  if (!bit4_) {
    auto made = quantize_query_int8_stochastic(query_, 0);
    if (!made.ok()) return Err(QueryError::from_scan(ScanError::from_quantization(std::move(made).error())));
    bit4_ = std::move(made).value();
  }
  return &*bit4_;
}

Result<const Int8Codes*, QueryError> CallQueryForms::int8() {
  if (!int8_) {
    auto made = quantize_int8_symmetric(query_);
    if (!made.ok()) return Err(QueryError::from_scan(ScanError::from_quantization(std::move(made).error())));
    int8_ = std::move(made).value();
  }
  return &*int8_;
}

Result<void, QueryError> open_sealed_code_scan(SealedSegment& segment, CallQueryForms& forms,
                                               const std::string& unsupported, SealedCodeScan& out) {
  // Set before the scheme is known, so out may be partly filled when an error is returned.
  out.input.squared_l2_query_norm = forms.squared_norm();
  switch (segment.meta.scheme) {
    case QuantizationScheme::F32: {
      // Verification, when enabled, comes before the header and codes are read, so a damaged
      // region is reported before its contents are used.
      if (query_checksums_enabled())
        QE_TRY_VOID(seg(verify_region_once_for_query(segment, RegionKind::VectorCodes, segment.vector_codes_verified)));
      QE_TRY(VectorRegionRead read, seg(read_vector_region_header_for_query(segment, RegionKind::VectorCodes)));
      QE_TRY(std::span<const float> rows, seg(view_f32_codes(segment, read)));
      out.input.query = ExactScanQuery::of_f32(forms.query());
      out.input.rows = ExactScanRows::of_f32(rows);
      // The other schemes leave this flag untouched, so out should arrive freshly initialised.
      out.exact_scores = true;
      return Ok{};
    }
    case QuantizationScheme::Int8: {
      auto cached = load_int8_factors_query_cache(segment);
      if (!cached.ok()) return Err(QueryError::from_store(std::move(cached).error()));
      // Stored in out because the factor span built below points into this cached object.
      out.int8_factors = std::move(cached).value();
      // The factors are reinterpreted in place. The assertion compares sizes alone, so a change to
      // either struct must also keep their field layouts in step.
      static_assert(sizeof(Int8FactorWords) == sizeof(Int8RowFactors));
      const std::vector<Int8FactorWords>& factors = out.int8_factors->factors;
      QE_TRY(const Int8Codes* q, forms.int8());
      QE_TRY(ByteView codes, seg(view_int8_codes_for_query(segment)));
      out.input.query = ExactScanQuery::of_int8(*q);
      out.input.rows = ExactScanRows::of_int8(
          std::span<const int8_t>(reinterpret_cast<const int8_t*>(codes.data()), codes.size()),
          std::span<const Int8RowFactors>(reinterpret_cast<const Int8RowFactors*>(factors.data()), factors.size()));
      return Ok{};
    }
    case QuantizationScheme::Bit4: {
      QE_TRY(const QuantizedQuery* q, forms.bit4());
      QE_TRY(ByteView codes, seg(view_bit4_codes_for_query(segment)));
      QE_TRY(std::span<const Bit4FactorWords> factors, seg(view_bit4_factors_for_query(segment)));
      static_assert(sizeof(Bit4FactorWords) == sizeof(Bit4Factors));
      out.input.query = ExactScanQuery::of_bit4(*q);
      out.input.rows = ExactScanRows::of_bit4(
          codes, std::span<const Bit4Factors>(reinterpret_cast<const Bit4Factors*>(factors.data()), factors.size()));
      return Ok{};
    }
    default: break;
  }
  const std::string number = std::to_string(static_cast<unsigned>(segment.meta.scheme));
  // Puts the scheme number in place of the first "{}": "scheme {}" with value 7 becomes "scheme
  // 7". Text without the marker is used as it is.
  std::string text = unsupported;
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, number);
  return Err(segment_fault(SegmentError::geometry(text)));
}

}  // namespace qe
