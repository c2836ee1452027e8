/*
 * Translates a rescoring error into a scan error by visiting the alternative it holds and choosing
 * the scan factory at compile time. Several rescoring faults share one scan error, so the
 * translation cannot be reversed.
 */
#include "scan/rescore_scan_error.h"

#include <type_traits>
#include <variant>

namespace qe {

ScanError convert_rescore_error_to_scan_error(const RescoreError& error) {
  using E = RescoreError;
  // The branches must be if constexpr: each reads fields that exist only in its own alternatives,
  // and the branches not taken are discarded before they could fail to compile. A new alternative
  // lands in the last branch without a compile error.
  return std::visit(
      [&](const auto& v) -> ScanError {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::DimensionZero>) {
          return ScanError::zero_dimension();
        } else if constexpr (std::is_same_v<V, E::QueryDimension> || std::is_same_v<V, E::CoarseCount> ||
                             std::is_same_v<V, E::RetainedCount>) {
          return ScanError::row_length(v.expected, v.got);
        } else if constexpr (std::is_same_v<V, E::DataLength>) {
          return ScanError::row_length(v.dimension, v.data_length);
        } else if constexpr (std::is_same_v<V, E::RetainedRowOutside>) {
          // The position is dropped; row 50 of 40 rows becomes dimension 40 and data length 50.
          return ScanError::row_length(v.rows, v.row);
        } else if constexpr (std::is_same_v<V, E::TopKZero> || std::is_same_v<V, E::OversampleZero> ||
                             std::is_same_v<V, E::PoolTooSmall> || std::is_same_v<V, E::ByteOverflow>) {
          return ScanError::window_overflow();
        } else if constexpr (std::is_same_v<V, E::CoarseNonFinite> || std::is_same_v<V, E::ExactNonFinite>) {
          return ScanError::non_finite_score(v.row);
        } else {
          // The candidate-limit errors keep their own text.
          return ScanError::from_rescore(error);
        }
      },
      error.value);
}

}  // namespace qe
