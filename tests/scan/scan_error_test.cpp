// The messages, kinds and causes of ScanError and GraphSearchError, one row
// per variant.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scan/graph_search_error.h"
#include "scan/scan_error.h"

namespace qe {
namespace {

// Each row builds an error through its factory, and one loop checks them all. Nothing enumerates
// the kinds, so a new variant is covered only once a row is added by hand.
TEST(ScanError, EveryVariantHasItsMessageKindAndCause) {
  using K = ScanError::Kind;
  struct Case {
    // Held by value: the vector copies its rows out of the initializer list, so the error type has
    // to stay copyable.
    ScanError error;
    K kind;
    const char* message;
    bool has_cause;
  };
  // Only the two rows that wrap another error, Rescore and Quantization, have a cause, and their
  // message is a scan prefix followed by the wrapped message. CpuCount also carries outside text,
  // but as plain text without a cause.
  const std::vector<Case> cases = {
      {ScanError::from_rescore(RescoreError::coarse_count(3, 2)), K::Rescore,
       "scan rescore error: rescore coarse score count mismatch: expected 3, got 2", true},
      {ScanError::zero_dimension(), K::ZeroDimension, "scan dimension must not be zero", false},
      {ScanError::row_length(4, 10), K::RowLength, "scan row data length 10 is not divisible by dimension 4", false},
      {ScanError::scheme_mismatch("f32", "bit4"), K::SchemeMismatch, "scan scheme mismatch: query=f32, rows=bit4",
       false},
      {ScanError::factor_count(5, 6), K::FactorCount, "scan row factor count mismatch: expected 5, got 6", false},
      {ScanError::non_finite_input(7), K::NonFiniteInput, "scan input is non-finite at scalar 7", false},
      {ScanError::non_finite_score(8), K::NonFiniteScore, "scan score is non-finite at row 8", false},
      {ScanError::from_quantization(QuantizationError(QuantizationError::EmptyVector{})), K::Quantization,
       "scan quantization error: quantization vector must not be empty", true},
      {ScanError::window_overflow(), K::WindowOverflow, "scan candidate-window arithmetic overflowed", false},
      {ScanError::worker_panic(), K::WorkerPanic, "a persistent scan worker panicked", false},
      {ScanError::cpu_count("no such file"), K::CpuCount, "could not determine scan CPU count: no such file", false},
      {ScanError::deadline_expired(true), K::DeadlineExpired, "scan deadline expired (partial=true)", false},
      {ScanError::cancelled(false), K::Cancelled, "scan was cancelled (partial=false)", false},
      {ScanError::store_closing(true), K::StoreClosing, "store close cancelled scan (partial=true)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.message;
    // Spelled out here so that the other eleven rows also assert that is_interruption() is false.
    const bool interruption = c.kind == K::DeadlineExpired || c.kind == K::Cancelled || c.kind == K::StoreClosing;
    EXPECT_EQ(c.error.is_interruption(), interruption) << c.message;
  }
}

// Same scheme as the ScanError table, except that wrapped errors keep their message unchanged: the
// empty vector reads "quantization vector must not be empty" with no prefix in front.
TEST(GraphSearchError, EveryVariantHasItsMessageKindAndCause) {
  using K = GraphSearchError::Kind;
  struct Case {
    GraphSearchError error;
    K kind;
    // Owns its text, unlike the const char* in the table above, because three rows take it from
    // lower->message() and must not depend on how long that result lives.
    std::string message;
    bool has_cause;
  };
  // One lower error shared by the Profile, NodeRegion and Width rows, which shows that the kind
  // comes from the factory used and not from the error wrapped.
  const auto lower = std::make_shared<const ScanError>(ScanError::window_overflow());
  // A null lower error is accepted by profile(): the kind is still Profile, the message falls back
  // to "graph search error" and there is no cause.
  const std::vector<Case> cases = {
      {GraphSearchError::geometry("bad padding"), K::Geometry, "graph search geometry is invalid: bad padding", false},
      {GraphSearchError::profile(lower), K::Profile, lower->message(), true},
      {GraphSearchError::profile(nullptr), K::Profile, "graph search error", false},
      {GraphSearchError::node_region(lower), K::NodeRegion, lower->message(), true},
      {GraphSearchError::from_quantization(QuantizationError(QuantizationError::EmptyVector{})), K::Quantization,
       "quantization vector must not be empty", true},
      {GraphSearchError::from_gather(GatherError::gather_width(4, 5)), K::Gather,
       "gather row width mismatch: expected 4, got 5", true},
      {GraphSearchError::width(lower), K::Width, lower->message(), true},
      {GraphSearchError::from_rescore(RescoreError::coarse_non_finite(2)), K::Rescore,
       "rescore coarse score is non-finite at row 2", true},
      {GraphSearchError::filtered_retention(3, 5), K::FilteredRetention,
       "filtered graph search retained 3 candidates for requested k=5", false},
      {GraphSearchError::message_text("reader says no"), K::Message, "reader says no", false},
      {GraphSearchError::visited_cap(900, 800), K::VisitedCap,
       "graph search visited 900 nodes, exceeding the fail-closed cap 800", false},
      {GraphSearchError::cancelled(true), K::Cancelled, "graph search was cancelled (partial=true)", false},
      {GraphSearchError::deadline_expired(false), K::DeadlineExpired, "graph search deadline expired (partial=false)",
       false},
      {GraphSearchError::store_closing(true), K::StoreClosing, "store close cancelled graph search (partial=true)",
       false},
      {GraphSearchError::from_scan(ScanError::non_finite_score(1)), K::Scan, "scan score is non-finite at row 1",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    // The kind alone doesn't settle this, since Profile appears both with and without a cause.
    // Code that follows cause() has to allow for null.
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.message;
  }
}

}  // namespace
}  // namespace qe
