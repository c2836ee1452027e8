// Where exact rescoring gets the f32 vectors of a sealed segment's rows: the
// rows are gathered (and, with query checksums on, the chunks they touch
// verified) before they are read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sys/result.h"

namespace qe {

class SealedSegment;

class RescoreSource {
 public:
  virtual ~RescoreSource() = default;
  // Success, or a message that vector search embeds in its own error.
  [[nodiscard]] virtual Result<void, std::string> read_rescore_vectors_for_rows(
      std::span<const uint32_t> rows) = 0;
};

// The source of one open sealed segment. A failure reads "exact scores
// unavailable for segment {id}: {segment error}".
class SealedSegmentRescoreSource final : public RescoreSource {
 public:
  explicit SealedSegmentRescoreSource(SealedSegment& segment) : segment_(segment) {}
  [[nodiscard]] Result<void, std::string> read_rescore_vectors_for_rows(
      std::span<const uint32_t> rows) override;

 private:
  SealedSegment& segment_;
};

}  // namespace qe
