#include "scan/rescore_scan_error.h"

namespace qe {

ScanError convert_rescore_error_to_scan_error(const RescoreError& error) {
  using K = RescoreError::Kind;
  switch (error.kind) {
    case K::DimensionZero: return ScanError::unit(ScanError::Kind::ZeroDimension);
    case K::QueryDimension:
    case K::CoarseCount:
    case K::RetainedCount: return ScanError::row_length(error.expected, error.got);
    case K::DataLength: return ScanError::row_length(error.dimension, error.data_length);
    case K::RetainedRowOutside: return ScanError::row_length(error.rows, error.row);
    case K::TopKZero:
    case K::OversampleZero:
    case K::PoolTooSmall:
    case K::ByteOverflow: return ScanError::window_overflow();
    case K::CoarseNonFinite:
    case K::ExactNonFinite: return ScanError::non_finite_score(error.row);
    case K::CandidateLimitZero:
    case K::CandidateLimit: break;
  }
  return ScanError::from_rescore(error);
}

}  // namespace qe
